// Build-time tool: compresses files with Brotli and writes them as a C++ table of byte arrays, so that the
// page and the shell's own resources are part of the executable and never read from disk at run time.
//
// usage: embed_assets <output.cpp> <table name> <path>=<file> [<path>=<file>...]

#include <brotli/encode.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

namespace {

bool read_file(const std::string& name, std::string& out) {
    std::ifstream in(name, std::ios::binary);
    if (!in)
        return false;
    out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return true;
}

std::string compress(const std::string& data) {
    std::string out(BrotliEncoderMaxCompressedSize(data.size()) + 64, '\0');
    size_t out_size = out.size();
    if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, data.size(),
                               reinterpret_cast<const uint8_t*>(data.data()), &out_size,
                               reinterpret_cast<uint8_t*>(out.data())))
        return {};
    out.resize(out_size);
    return out;
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: embed_assets <output.cpp> <table name> <path>=<file>...\n");
        return 2;
    }
    const std::string table = argv[2];
    std::ostringstream src;
    src << "// Generated at build time. Do not edit.\n#include \"platform/embedded.hpp\"\n\n"
        << "namespace velto::platform::generated {\nnamespace {\n";
    std::vector<std::string> entries;
    for (int i = 3; i < argc; ++i) {
        std::string arg = argv[i];
        auto eq = arg.find('=');
        if (eq == std::string::npos) {
            std::fprintf(stderr, "embed_assets: expected <path>=<file>, got %s\n", arg.c_str());
            return 2;
        }
        std::string path = arg.substr(0, eq), file = arg.substr(eq + 1), data;
        if (!read_file(file, data)) {
            std::fprintf(stderr, "embed_assets: cannot read %s\n", file.c_str());
            return 1;
        }
        std::string packed = compress(data);
        if (packed.empty() && !data.empty()) {
            std::fprintf(stderr, "embed_assets: compression of %s failed\n", file.c_str());
            return 1;
        }
        const std::string var = "data_" + std::to_string(i);
        src << "const unsigned char " << var << "[] = {";
        for (size_t k = 0; k < packed.size(); ++k)
            src << (k % 24 == 0 ? "\n" : "") << static_cast<unsigned>(static_cast<unsigned char>(packed[k]))
                << ',';
        if (packed.empty())
            src << "0";
        src << "\n};\n";
        std::ostringstream entry;
        entry << "    {\"" << path << "\", " << var << ", " << packed.size() << "u, " << data.size()
              << "u},\n";
        entries.push_back(entry.str());
    }
    src << "const embedded_file files[] = {\n";
    for (const auto& e : entries)
        src << e;
    src << "};\n} // namespace\n\nconst std::span<const embedded_file> " << table
        << "{files, std::size(files)};\n\n} // namespace velto::platform::generated\n";

    const std::string out_name = argv[1];
    std::string previous;
    if (read_file(out_name, previous) && previous == src.str())
        return 0;
    std::ofstream out(out_name, std::ios::binary);
    out << src.str();
    return out ? 0 : 1;
}
