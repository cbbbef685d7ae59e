// Construction of the configuration object, its registries and the fixed texts.

#include "config/config.h"

#if !defined(CVMIXD_DEFAULT_ADMIN_PASSWORD) || !defined(CVMIXD_DEFAULT_DJ_PASSWORD) || \
    !defined(CVMIXD_DEFAULT_STREAM_PASSWORD) || !defined(CVMIXD_DEFAULT_DJ_CIPHER) || \
    !defined(CVMIXD_DEFAULT_SERVER_CIPHER)
#error "the built-in passwords and keys are settings of the build (config/CMakeLists.txt)"
#endif

// Defines the process-wide configuration object with its restart flag, and fills the object's two
// key registries by expanding the option table once, so that a text key reaches its typed store
// through member pointers. Both registries are complete when the constructor returns, and the
// other functions here just hand out fixed texts.
std::atomic<bool> restartPending{false};

// Constructed during static initialization, so static initializers in other source files cannot
// count on the registries being filled yet.
config gConfig;

const char* config::builtInAdminPassword() { return CVMIXD_DEFAULT_ADMIN_PASSWORD; }
const char* config::builtInDjPassword() { return CVMIXD_DEFAULT_DJ_PASSWORD; }
const char* config::builtInStreamPassword() { return CVMIXD_DEFAULT_STREAM_PASSWORD; }
const char* config::builtInDjCipher() { return CVMIXD_DEFAULT_DJ_CIPHER; }
const char* config::builtInServerCipher() { return CVMIXD_DEFAULT_SERVER_CIPHER; }

#define CVMIXD_REGISTRY_OPTIONS optionMap
#define CVMIXD_REGISTRY_SERVER serverOptionMap

config::config()
{
// Each table row becomes one record, and its registry field, pasted into the macro name, picks the
// map. emplace keeps the first record if a key occurs twice.
#define CVMIXD_OPTION(key, X, T, def, index, callback, restart, cls, registry, getter, check) \
    CVMIXD_REGISTRY_##registry.emplace(key, accessor_t{&config::assign_##X, &config::fetch_##X, &config::count_##X, \
                                                       &config::multi_##X, &config::clear_##X, &config::callback, \
                                                       restart, optType_t(cls), valueCheck_t::check, kindOf<T>()});
#include "config/options.def"
}

config::~config() = default;

uniString::utf8 versionString()
{
    static const uniString::utf8 version("2.0.0.51");
    return version;
}

const uniString::utf8& programName()
{
    static const uniString::utf8 name("cvmixd");
    return name;
}

uniString::utf8 emptyUtf8String() { return {}; }
