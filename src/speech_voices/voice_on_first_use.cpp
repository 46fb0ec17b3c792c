// One of the speech synthesiser's voice libraries that WebKit links into each
// of its processes, loaded only when it is first asked for.
//
// Each voice library is megabytes of tables of pointers, which the dynamic
// loader relocates in every process that loads it: about 5 MiB of private
// memory in each of the program's three processes, before the page has said a
// word (and it never speaks). This library carries the voice's own library
// name and the two functions WebKit calls. The first call loads the real
// voice, from the folder of flite's core library (which stays loaded as
// usual), and hands the call on; later calls go straight to it.
//
// Built once per voice, with QUILLFEN_VOICE naming it (cmu_us_kal, ...).
// Without QUILLFEN_VOICE it is a library that only carries a name: for the
// voices' language and lexicon libraries WebKit links and never calls.
#include <dlfcn.h>

#include <cstdio>
#include <mutex>

#ifdef QUILLFEN_VOICE

#define QUILLFEN_TEXT2(x) #x
#define QUILLFEN_TEXT(x) QUILLFEN_TEXT2(x)
#define QUILLFEN_JOIN2(a, b) a##b
#define QUILLFEN_JOIN(a, b) QUILLFEN_JOIN2(a, b)

namespace {

using Register = void* (*)(const char*);
using Unregister = void (*)(void*);

struct RealVoice {
    Register register_voice = nullptr;
    Unregister unregister_voice = nullptr;
};

// The real voice library's own two functions, looked up once. Both stay null
// when the library cannot be loaded (then WebKit gets no voice, as from a
// voice that failed to load).
const RealVoice& real_voice() {
    static RealVoice real;
    static std::once_flag once;
    std::call_once(once, [] {
        constexpr const char* voice = QUILLFEN_TEXT(QUILLFEN_VOICE);
        // flite_init is in flite's core library, which the voices link; the
        // voices are installed beside it.
        void* core = ::dlsym(RTLD_DEFAULT, "flite_init");
        Dl_info where{};
        if (!core || !::dladdr(core, &where) || !where.dli_fname) return;
        const char* slash = nullptr;
        for (const char* c = where.dli_fname; *c; ++c)
            if (*c == '/') slash = c;
        if (!slash) return;
        char path[4096];
        const int n = std::snprintf(path, sizeof path, "%.*slibflite_%s.so.1",
                                    int(slash + 1 - where.dli_fname), where.dli_fname, voice);
        if (n <= 0 || std::size_t(n) >= sizeof path) return;
        // By its path, the real library loads beside this one although both
        // carry the same name; looked up through its own handle, its
        // functions are its own and not these.
        void* library = ::dlopen(path, RTLD_NOW | RTLD_LOCAL);
        if (!library) return;
        char name[128];
        std::snprintf(name, sizeof name, "register_%s", voice);
        real.register_voice = reinterpret_cast<Register>(::dlsym(library, name));
        std::snprintf(name, sizeof name, "unregister_%s", voice);
        real.unregister_voice = reinterpret_cast<Unregister>(::dlsym(library, name));
    });
    return real;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) void* QUILLFEN_JOIN(register_, QUILLFEN_VOICE)(const char* folder) {
    const RealVoice& real = real_voice();
    return real.register_voice ? real.register_voice(folder) : nullptr;
}

extern "C" __attribute__((visibility("default"))) void QUILLFEN_JOIN(unregister_, QUILLFEN_VOICE)(void* voice) {
    const RealVoice& real = real_voice();
    if (real.unregister_voice) real.unregister_voice(voice);
}

#endif
