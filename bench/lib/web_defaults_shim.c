/* Loaded with LD_PRELOAD into the client by the benchmarks, so that one executable can be measured on both
 * sides of each web-settings choice the shell makes (or declines to make): VELTO_BENCH_WEB_DEFAULTS calls to
 * undo, separated by commas: "cache" (the cache model), "acceleration" (the hardware-acceleration policy);
 * empty means all of them. Unset: nothing is undone. VELTO_BENCH_ACCELERATION_POLICY   0, 1 or 2 (on demand,
 * always, never): set this policy on the view's settings when the shell configures them, whatever the shell
 * itself does. VELTO_BENCH_CACHE_MODEL           0, 1 or 2 (document viewer, web browser, document browser):
 * set this cache model on the web context as soon as the shell creates it. VELTO_BENCH_MEMORY_LIMIT_MB the
 * web processes' memory limit in MB (WebKitMemoryPressureSettings, with its conservative and strict
 * thresholds at WebKit's defaults and polled every VELTO_BENCH_MEMORY_POLL_S seconds, default 2); the network
 * process gets the same settings. Every other call goes through to WebKit unchanged. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdlib.h>
#include <string.h>

static int undone(const char* name) {
    const char* list = getenv("VELTO_BENCH_WEB_DEFAULTS");
    if (!list)
        return 0;
    if (!*list)
        return 1;
    size_t n = strlen(name);
    for (const char* p = list; (p = strstr(p, name)) != NULL; p += n) {
        if ((p == list || p[-1] == ',') && (p[n] == '\0' || p[n] == ','))
            return 1;
    }
    return 0;
}

typedef void (*set_int_fn)(void*, int);

static set_int_fn next(const char* name) {
    return (set_int_fn)dlsym(RTLD_NEXT, name);
}

void webkit_settings_set_hardware_acceleration_policy(void* settings, int policy) {
    if (undone("acceleration"))
        return;
    set_int_fn real = next(__func__);
    if (real)
        real(settings, policy);
}

void webkit_web_context_set_cache_model(void* context, int model) {
    if (undone("cache"))
        return;
    set_int_fn real = next(__func__);
    if (real)
        real(context, model);
}

typedef void* (*new_context_fn)(void);
typedef void* (*new_settings_fn)(void);
typedef void (*set_uint_fn)(void*, unsigned);
typedef void (*set_double_fn)(void*, double);
typedef void (*apply_fn)(void*);
typedef unsigned long (*type_fn)(void);
typedef void* (*object_new_fn)(unsigned long, const char*, ...);

/* A web context made with memory-pressure settings, or NULL when none are asked for. */
static void* context_with_memory_limit(void) {
    const char* limit = getenv("VELTO_BENCH_MEMORY_LIMIT_MB");
    if (!limit || !*limit)
        return NULL;
    const char* poll = getenv("VELTO_BENCH_MEMORY_POLL_S");
    new_settings_fn settings_new = (new_settings_fn)dlsym(RTLD_NEXT, "webkit_memory_pressure_settings_new");
    set_uint_fn set_limit = (set_uint_fn)dlsym(RTLD_NEXT, "webkit_memory_pressure_settings_set_memory_limit");
    set_double_fn set_poll =
        (set_double_fn)dlsym(RTLD_NEXT, "webkit_memory_pressure_settings_set_poll_interval");
    apply_fn network = (apply_fn)dlsym(RTLD_NEXT, "webkit_website_data_manager_set_memory_pressure_settings");
    type_fn context_type = (type_fn)dlsym(RTLD_NEXT, "webkit_web_context_get_type");
    object_new_fn object_new = (object_new_fn)dlsym(RTLD_NEXT, "g_object_new");
    if (!settings_new || !set_limit || !set_poll || !network || !context_type || !object_new)
        return NULL;
    void* settings = settings_new();
    set_limit(settings, (unsigned)atoi(limit));
    set_poll(settings, poll && *poll ? atof(poll) : 2.0);
    network(settings);
    return object_new(context_type(), "memory-pressure-settings", settings, NULL);
}

void* webkit_web_context_new(void) {
    new_context_fn real = (new_context_fn)dlsym(RTLD_NEXT, __func__);
    void* context = context_with_memory_limit();
    if (!context)
        context = real ? real() : NULL;
    const char* model = getenv("VELTO_BENCH_CACHE_MODEL");
    set_int_fn set_model = next("webkit_web_context_set_cache_model");
    if (context && model && *model && set_model)
        set_model(context, atoi(model));
    return context;
}

/* The shell turns JavaScript on first thing when it configures the view's settings. */
void webkit_settings_set_enable_javascript(void* settings, int enabled) {
    set_int_fn real = next(__func__);
    if (real)
        real(settings, enabled);
    const char* policy = getenv("VELTO_BENCH_ACCELERATION_POLICY");
    set_int_fn set_policy = next("webkit_settings_set_hardware_acceleration_policy");
    if (policy && *policy && set_policy)
        set_policy(settings, atoi(policy));
}
