// SPDX-License-Identifier: MIT
#include "remote_words.h"

#include <cerrno>
#include <cstring>
#include <memory>

#include "report.h"
#include "split_words.h"

namespace sysspawn_detail {

namespace {

// Where the address starts: past the last '@' of USER@ADDR.
size_t address_start(std::string_view host) {
    size_t at = host.rfind('@');
    return at == host.npos ? 0 : at + 1;
}

// Brackets only as [ADDR] around the whole address, with something inside.
bool brackets_fit(std::string_view host) {
    std::string_view addr = host.substr(address_start(host));
    size_t open = host.find('['), close = host.find(']');
    if (open == host.npos && close == host.npos) return true;
    // For u@[a:b] the address is [a:b]: the first bracket after its opening one is at 4, its last
    // position, and `open` is 7 - 5 = 2. The last test refuses a '[' in the USER part.
    return addr.size() > 2 && addr.front() == '[' && addr.back() == ']' &&
           addr.find_first_of("[]", 1) == addr.size() - 1 && open == host.size() - addr.size();
}

}  // namespace

bool host_is_acceptable(const char* host) {
    // Null goes first: the later tests read the string.
    if (!host || !host[0] || host[0] == '-') return false;
    return std::strpbrk(host, " \t\n\v\f\r") == nullptr && brackets_fit(host);
}

int check_host(Reporter& r, const char* host) {
    if (host_is_acceptable(host)) return 0;
    // These branches follow host_is_acceptable's tests, so the last one can only mean brackets. A
    // test added there needs its own branch here.
    if (!host)
        r.error() << "host is null\n";
    else if (!host[0])
        r.error() << "host is empty\n";
    else if (host[0] == '-' || std::strpbrk(host, " \t\n\v\f\r"))
        r.error() << "host '" << host << "' " << (host[0] == '-' ? "begins with '-'" : "holds white space")
                  << ": the remote shell would not read it as one host name\n";
    else
        r.error() << "host '" << host << "' has a bracket that does not enclose the whole address, as [ADDR] does\n";
    return r.failed(EINVAL);
}

std::string shell_host(std::string_view host) {
    size_t start = address_start(host);
    // The length test comes first because nothing may follow the '@', and host[start] would then
    // be past the end. u@[a:b] becomes u@a:b.
    if (host.size() - start < 2 || host[start] != '[' || host.back() != ']') return std::string(host);
    std::string bare(host.substr(0, start));
    bare += host.substr(start + 1, host.size() - start - 2);
    return bare;
}

std::string copy_host(std::string_view host) {
    size_t start = address_start(host);
    // Only a ':' after USER@ counts, and an address already in brackets stays as it is: u@a:b
    // becomes u@[a:b].
    if (start == host.size() || host[start] == '[' || host.find(':', start) == host.npos) return std::string(host);
    std::string bracketed(host.substr(0, start));
    ((bracketed += '[') += host.substr(start)) += ']';
    return bracketed;
}

void append_quoted(std::string& to, std::string_view word) {
    to += '\'';
    for (char c : word) {
        // A backslash means nothing inside single quotes, so the quoting is closed, a quote
        // escaped outside it, and the quoting opened again: it's becomes 'it'\''s'.
        if (c == '\'')
            to += "'\\''";
        else
            to += c;
    }
    to += '\'';
}

std::string shell_quote(std::string_view word) {
    std::string quoted;
    quoted.reserve(word.size() + 2);
    append_quoted(quoted, word);
    return quoted;
}

std::string backslash_escape(std::string_view word) {
    std::string escaped;
    escaped.reserve(2 * word.size());
    for (char c : word) {
        if (c != '/') escaped += '\\';
        escaped += c;
    }
    return escaped;
}

std::string sftp_escape(std::string_view path) {
    std::string escaped;
    escaped.reserve(path.size() + 1);
    // A '~' matters only in first place, so the loop lets later ones through: ~a[1] becomes
    // \~a\[1].
    if (!path.empty() && path[0] == '~') escaped += '\\';
    for (char c : path) {
        if (c == '*' || c == '?' || c == '[' || c == '\\') escaped += '\\';
        escaped += c;
    }
    return escaped;
}

bool is_shell_name(std::string_view name) {
    // The empty test guards name[0]. The ranges are spelled out so that the locale has no say.
    if (name.empty() || (name[0] >= '0' && name[0] <= '9')) return false;
    for (char c : name)
        if (!(c == '_' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return false;
    return true;
}

std::string local_copy_name(const char* path) {
    std::string_view name(path);
    // A ':' in any part of a relative path counts: d/a:b becomes ./d/a:b, while /d/a:b stays.
    // `path` must not be null.
    if (!name.empty() && name[0] != '/' && (name[0] == '-' || name.find(':') != name.npos))
        return "./" + std::string(name);
    return std::string(name);
}

int split_command_words(Reporter& r, const char* what, const char* text, std::vector<std::string>& words) {
    // Heap, not stack: the split buffer is 3.4 KiB, too much for a small thread stack.
    auto buffer = std::make_unique<SplitBuffer>();
    SplitResult split = split_words(text, buffer->text, buffer->args);
    if (split != SplitResult::ok) {
        r.error() << "cannot split the " << what << " command: "
                  << (split == SplitResult::too_long ? "more than 1024 characters" : "more than 300 words") << "\n";
        return r.failed(EINVAL);
    }
    // The words are copied because the buffer is freed on return. They are appended, so the check
    // for no words works only if the vector came in empty.
    for (char** w = buffer->args; *w; ++w) words.emplace_back(*w);
    if (words.empty()) {
        r.error() << "the " << what << " command '" << text << "' has no words\n";
        return r.failed(EINVAL);
    }
    return 0;
}

std::string_view base_name(std::string_view word) {
    // The result is a view into `word` and must not outlive it. A word ending in '/' gives an
    // empty name.
    size_t slash = word.rfind('/');
    return slash == word.npos ? word : word.substr(slash + 1);
}

}  // namespace sysspawn_detail
