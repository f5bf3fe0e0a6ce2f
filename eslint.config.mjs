// The lint rules of the project's JavaScript: eslint's recommended rules everywhere, with the globals each file
// really has. `npm run lint` runs this together with prettier's format check; scripts/test runs that after the build.
import js from '@eslint/js';
import globals from 'globals';

// The page's globals that node code may name: the tests and the benchmarks hand functions to the web engine through
// WebDriver (execute, executeAsync), and those bodies run in the page, not in node. Only these names are added, not
// every browser global: names like `name`, `status`, `event` or `close` would otherwise hide a real undefined
// variable in the node code around them. `Terminal` is xterm.js's constructor, which its classic script leaves on
// the page's window.
const pageNames = [
  'alert',
  'cancelAnimationFrame',
  'ClipboardEvent',
  'confirm',
  'DataTransfer',
  'document',
  'getComputedStyle',
  'innerWidth',
  'KeyboardEvent',
  'location',
  'MutationObserver',
  'prompt',
  'requestAnimationFrame',
  'window',
];
const pageGlobals = {
  ...Object.fromEntries(pageNames.map((name) => [name, globals.browser[name]])),
  Terminal: 'readonly',
};

export default [
  // node_modules holds xterm.js, which the build copies into the page as it is; build directories hold generated
  // files.
  { ignores: ['node_modules/', 'build*/', 'fuzz-artifacts/'] },
  { linterOptions: { reportUnusedDisableDirectives: 'error' } },
  js.configs.recommended,
  {
    rules: {
      // `const { a, ...rest } = object` is how the code drops keys from a copy.
      'no-unused-vars': ['error', { ignoreRestSiblings: true }],
    },
  },
  // The page's modules, loaded by index.html after xterm.js's classic script.
  {
    files: ['src/**/*.js'],
    languageOptions: { sourceType: 'module', globals: { ...globals.browser, Terminal: 'readonly' } },
  },
  // Classic scripts put into the page before its own: the shell's injected scripts and the benchmarks' stand-in
  // bridge.
  {
    files: ['backend/src/platform/*.js', 'bench/pages/*.js'],
    languageOptions: { sourceType: 'script', globals: globals.browser },
  },
  // Node: the tests, the tools, the benchmarks and the scripts.
  {
    files: ['**/*.mjs'],
    languageOptions: { sourceType: 'module', globals: globals.node },
  },
  {
    files: ['backend/tests/**/*.js'],
    languageOptions: { sourceType: 'commonjs', globals: globals.node },
  },
  // Node code that drives the page through WebDriver.
  {
    files: ['tests/e2e/**/*.mjs', 'bench/**/*.mjs', 'scripts/*.mjs'],
    languageOptions: { globals: pageGlobals },
  },
];
