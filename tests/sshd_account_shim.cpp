// SPDX-License-Identifier: MIT
// Preloaded into the tests' sshd only: the account sshd runs logs in with the
// shell and HOME the fixture names, whatever /etc/passwd holds for it, and its
// shadow entry is not looked at: a user who cannot read /etc/shadow may be
// served a made-up locked one ("!*" for nobody), and sshd refuses locked accounts.
#include <dlfcn.h>
#include <errno.h>
#include <pwd.h>
#include <shadow.h>
#include <string.h>
#include <stdlib.h>
#include <unistd.h>

namespace {

passwd* adjust(passwd* pw) {
    if (!pw || pw->pw_uid != getuid()) return pw;
    // The environment's own strings: they outlive every copy sshd makes of the entry.
    if (const char* shell = getenv("SYSSPAWN_SSHD_SHELL"); shell && *shell) pw->pw_shell = const_cast<char*>(shell);
    if (const char* home = getenv("SYSSPAWN_SSHD_HOME"); home && *home) pw->pw_dir = const_cast<char*>(home);
    return pw;
}

bool is_account(const char* name) {
    const char* user = getenv("SYSSPAWN_SSHD_USER");
    return name && user && strcmp(name, user) == 0;
}

template <typename F>
F real(const char* name) {
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" {

passwd* getpwnam(const char* name) {
    static auto next = real<passwd* (*)(const char*)>("getpwnam");
    return adjust(next(name));
}

passwd* getpwuid(uid_t uid) {
    static auto next = real<passwd* (*)(uid_t)>("getpwuid");
    return adjust(next(uid));
}

int getpwnam_r(const char* name, passwd* pwd, char* buf, size_t len, passwd** result) {
    static auto next = real<int (*)(const char*, passwd*, char*, size_t, passwd**)>("getpwnam_r");
    int rc = next(name, pwd, buf, len, result);
    if (rc == 0) adjust(*result);
    return rc;
}

int getpwuid_r(uid_t uid, passwd* pwd, char* buf, size_t len, passwd** result) {
    static auto next = real<int (*)(uid_t, passwd*, char*, size_t, passwd**)>("getpwuid_r");
    int rc = next(uid, pwd, buf, len, result);
    if (rc == 0) adjust(*result);
    return rc;
}

spwd* getspnam(const char* name) {
    static auto next = real<spwd* (*)(const char*)>("getspnam");
    if (!is_account(name)) return next(name);
    errno = ENOENT;
    return nullptr;
}

int getspnam_r(const char* name, spwd* sp, char* buf, size_t len, spwd** result) {
    static auto next = real<int (*)(const char*, spwd*, char*, size_t, spwd**)>("getspnam_r");
    if (!is_account(name)) return next(name, sp, buf, len, result);
    *result = nullptr;
    return 0;
}

}  // extern "C"
