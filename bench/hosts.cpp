// SPDX-License-Identifier: MIT
#include <unistd.h>

#include <cstdio>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "remote.h"
#include "remote_support.h"
#include "rounds.h"

namespace bench {
namespace {

// Compares tools that run one command on many hosts, using a loopback sshd that answers to many
// host names. hosts_section starts the server, collects the tools and passes one list to two
// reports: wall_time_table times `true` on all hosts against ssh processes started by hand, and
// word_table sends awkward words through each tool and shows what arrived. A tool that cannot run
// stays in the list with its reason in `missing`, which the first report prints as a skipped row
// and the second as a note. The section's result comes from the timing table alone.
constexpr int kHosts = 32;

enum class Kind { sysrun, pdsh, pssh };

// One way to run the same words on many hosts.
struct HostsTool {
    Kind kind;
    std::string name;
    std::string path;
    std::string missing;  // why it is not here, or ""
    std::vector<std::string> env;
};

// The separator goes in only once out holds something: {"a", "b"} with "," gives "a,b", and an
// empty first item leaves no leading comma.
std::string joined(const std::vector<std::string>& items, const char* between) {
    std::string out;
    for (const std::string& i : items) out += (out.empty() ? "" : between) + i;
    return out;
}

// Takes a by value, so the caller's vector stays as it was and a temporary is moved in rather than
// copied.
std::vector<std::string> operator+(std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

std::vector<HostsTool> hosts_tools(const LoopbackSshd& sshd) {
    std::vector<HostsTool> tools;
#ifdef SYSSPAWN_BENCH_SYSRUN
    tools.push_back({Kind::sysrun, "sysrun --hosts", SYSSPAWN_BENCH_SYSRUN, "",
                     {"ZELK_REMOTE_SHELL=" + sshd.remote_shell()}});
#else
    // Listed even when not built, so that both reports can say why it is absent.
    tools.push_back({Kind::sysrun, "sysrun --hosts", "", "not built (SYSSPAWN_BUILD_SYSRUN is off)", {}});
#endif
    std::string pdsh = installed({"pdsh"});
    // pdsh replaces %u and %h itself for each target; -F points its ssh at the loopback server's
    // configuration.
    tools.push_back({Kind::pdsh, "pdsh -R ssh", pdsh, pdsh.empty() ? "not installed (Debian: pdsh)" : "",
                     {"PDSH_RCMD_TYPE=ssh", "PDSH_SSH_ARGS=-F " + sshd.client_config() + " -T -l%u %h"}});
    // Two names are tried because the same program is installed under either, depending on the
    // distribution.
    std::string pssh = installed({"parallel-ssh", "pssh"});
    tools.push_back({Kind::pssh, "parallel-ssh", pssh, pssh.empty() ? "not installed (Debian: pssh)" : "", {}});
    return tools;
}

// `words` on every host, kHosts at once; with `out_dir`, parallel-ssh keeps
// each host's stdout and stderr in files there (its -i mixes them).
std::vector<std::string> tool_argv(const HostsTool& t, const LoopbackSshd& sshd, const std::vector<std::string>& hosts,
                                   const std::vector<std::string>& words, const std::string& out_dir = "") {
    const std::string at_once = std::to_string(kHosts);
    switch (t.kind) {
    case Kind::sysrun:
        return std::vector<std::string>{t.path, "-j", at_once, "--hosts", joined(hosts, ","), "-a"} + words;
    case Kind::pdsh:
        // -N: no "host: " before the lines; -S: the largest remote status.
        return std::vector<std::string>{t.path, "-N", "-S", "-f", at_once, "-w", joined(hosts, ",")} + words;
    case Kind::pssh: {
        // -t 0 turns off parallel-ssh's own timeout. -x takes the extra ssh options as one string,
        // which it splits itself.
        std::vector<std::string> argv = {t.path, "-p", at_once, "-t", "0", "-x", "-F " + sshd.client_config() + " -T"};
        // The tool writes one file per host into each directory; word_table reads them back as
        // out_dir/HOST and out_dir/err/HOST.
        if (!out_dir.empty()) argv.insert(argv.end(), {"-o", out_dir, "-e", out_dir + "/err"});
        for (const std::string& h : hosts) argv.insert(argv.end(), {"-H", h});
        return argv + words;
    }
    }
    // Each Kind returns from its case above; this only satisfies the function's return type.
    return {};
}

// Counts the runs that did not end with status 0 and keeps the first one's story.
struct Failures {
    int count = 0;
    std::string first;
    void add(const std::string& who, int status, const std::string& err) {
        // The old count is tested, so only the first failure's text is kept, with at most 300
        // bytes of its error output. Later ones just raise the count.
        if (count++ == 0) first = who + ": status " + std::to_string(status) + ": " + err.substr(0, 300);
    }
};

int wall_time_table(const LoopbackSshd& sshd, const std::vector<HostsTool>& tools, bool quick, std::mt19937& rng) {
    const int rounds = quick ? 1 : 30;
    const std::vector<std::string>& hosts = sshd.hosts();
    const std::vector<std::string> words = {"true"};
    Failures failures;
    // The floor: one ssh per host, all started at once, then waited for.
    auto by_hand = [&] {
        return time_once([&] {
            std::vector<std::unique_ptr<Tool>> running;
            for (const std::string& h : hosts)
                running.push_back(std::make_unique<Tool>(
                    std::vector<std::string>{"/usr/bin/ssh", "-F", sshd.client_config(), "-T", h, "'true'"},
                    std::vector<std::string>{}));
            // Waiting begins once all the ssh processes are running, so a sample covers the
            // slowest connection and not the sum of them. A failed ssh is noted, but its sample
            // stays.
            for (auto& t : running)
                if (int status = t->wait(); status != 0) failures.add("ssh", status, t->err());
        });
    };
    std::vector<Contender> contenders = {{"ssh", by_hand}};
    // Grows in step with contenders, which has the floor in front: timed[i] belongs to
    // contenders[i + 1] and so to times[i + 1].
    std::vector<const HostsTool*> timed;
    for (const HostsTool& t : tools) {
        if (!t.missing.empty()) continue;
        timed.push_back(&t);
        // The argv is built once and kept in the lambda, so building it is not timed. t and
        // failures are held by reference and must outlive contenders.
        contenders.push_back({t.name, [&failures, &t, argv = tool_argv(t, sshd, hosts, words)] {
                                  return time_once([&] {
                                      Tool run(argv, t.env);
                                      if (int status = run.wait(); status != 0)
                                          failures.add(t.name, status, run.err() + run.out());
                                  });
                              }});
    }
    // These untimed runs go through the same lambdas, so their failures are counted as well.
    for (const Contender& c : contenders) c.sample();  // page in the programs, ssh and sshd
    auto times = run_rounds(contenders, rounds, rng);

    std::vector<Row> rows = {{std::to_string(kHosts) + " × `ssh -F CFG -T host 'true'`, started at once, then waitpid each",
                              quartiles(times[0]).median, std::nullopt, std::nullopt, "the floor"}};
    for (size_t i = 0; i < timed.size(); ++i)
        rows.push_back({timed[i]->name + ", `true`", quartiles(times[i + 1]).median,
                        quartiles(ratios(times[i + 1], times[0])), std::nullopt,
                        timed[i]->name == "sysrun --hosts" ? "its remote wrapper and status line included" : ""});
    for (const HostsTool& t : tools)
        if (!t.missing.empty()) rows.push_back({t.name, std::nullopt, std::nullopt, std::nullopt, "skipped: " + t.missing});
    if (failures.count)
        rows.push_back({std::to_string(failures.count) + " runs failed; the first: " + failures.first, std::nullopt,
                        std::nullopt, std::nullopt, ""});
    return print_table(std::to_string(kHosts) + " loopback host names at once, " + std::to_string(kHosts) +
                           " connections in flight (" + std::to_string(rounds) + (rounds == 1 ? " round)" : " rounds)"),
                       "the floor", rows);
}

// `text` for a code span in a table cell: control bytes as \n, \t or \xNN, `|`
// escaped, cut after `most` characters.
std::string shown(const std::string& text, size_t most = 40) {
    std::string out;
    // Read as unsigned, so that a byte such as 0xff compares as 255 and prints as \xff, not as a
    // sign-extended number.
    for (unsigned char c : text) {
        // Measures the escaped text before each addition, so the last escape may pass the limit:
        // with most 24 and 23 bytes written, a \x01 brings it to 27, and the next character ends
        // the text.
        if (out.size() >= most) {
            out += "…";
            break;
        }
        char hex[8];
        if (c == '\n') out += "\\n";
        else if (c == '\t') out += "\\t";
        else if (c == '|') out += "\\|";
        else if (c < 0x20 || c >= 0x7f) out += (std::snprintf(hex, sizeof hex, "\\x%02x", c), hex);
        else out += static_cast<char>(c);
    }
    // Double backquotes with blanks inside let the text itself hold a single backquote.
    return "`` " + out + " ``";
}

// How `word` came through `printf %s, A WORD B`.
std::string arrival(const std::string& word, int status, std::string out, const std::string& err) {
    // printf repeats its format for each argument, so three arguments print three pieces that each
    // end in a comma. If the word `a b` is split on the way, `A,a,b,B,` comes out.
    const std::string expected = "A," + word + ",B,";
    // Drops at most one newline, and only from output that does not already match.
    if (out != expected && !out.empty() && out.back() == '\n') out.pop_back();  // a tool that ends every line
    if (status == 0 && out == expected) return "intact";
    const std::string frame_end = ",B,";
    if (out == "A,B,") return "vanished";
    if (status == 0 && out == "A,") return "vanished, and the words after it";
    // More than five bytes means something stands between the frame's `A,` and `,B,`. For
    // `A,a,b,B,`, eight bytes, the middle is the three bytes `a,b`, reported as two words.
    if (out.size() > 5 && out.rfind("A,", 0) == 0 && out.compare(out.size() - 3, 3, frame_end) == 0) {
        std::vector<std::string> got;
        std::string middle = out.substr(2, out.size() - 5);
        // The piece after the last comma is pushed before the loop ends, so got holds at least one
        // entry.
        for (size_t start = 0;;) {
            size_t comma = middle.find(',', start);
            got.push_back(middle.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
            if (comma == std::string::npos) break;
            start = comma + 1;
        }
        std::string text = got.size() == 1 ? "became" : "became " + std::to_string(got.size()) + " words:";
        for (size_t i = 0; i < got.size() && i < 4; ++i) text += " " + shown(got[i], 24);
        return text + (got.size() > 4 ? " …" : "");
    }
    // No frame to recognise: the remote shell probably failed or ran something else, so the
    // status, the output and the first line of stderr are reported.
    std::string text = "status " + std::to_string(status);
    if (!out.empty()) text += ", output " + shown(out);
    std::string line = err.substr(0, err.find('\n'));
    if (!line.empty()) text += ", stderr " + shown(line);
    return text;
}

void word_table(const LoopbackSshd& sshd, const std::vector<HostsTool>& tools) {
    // Starts at 1 because a zero byte would end the argument string.
    std::string every_byte;
    for (int c = 1; c < 256; ++c) every_byte += static_cast<char>(c);
    const struct {
        const char* what;
        std::string word;
    } words[] = {{"a blank", "a b"},        {"a tab", "a\tb"},          {"a newline", "a\nb"},
                 {"a single quote", "it's"}, {"double quotes", "say \"hi\""}, {"a backslash", "a\\b"},
                 {"a variable", "$HOME"},   {"a command", "$(id -u)"},  {"backquotes", "`id -u`"},
                 {"a semicolon", ";"},      {"a pipe", "|"},            {"an ampersand", "&"},
                 {"a star", "*"},           {"a tilde", "~"},           {"an empty word", ""},
                 {"every byte 1 to 255", every_byte}};
    const std::vector<std::string> host = {sshd.hosts()[0]};
    auto probe = [](const std::string& word) { return std::vector<std::string>{"printf", "%s,", "A", word, "B"}; };
    // Each word gets a directory of its own, w0, w1 and so on, because the runs overlap and
    // parallel-ssh names its files by host alone, which is the same for each word here.
    testing_support::ScratchDir outputs;
    std::vector<const HostsTool*> present;
    // Each entry starts with "; " because the text is put straight after the end of a sentence in
    // the introduction.
    std::string skipped;
    for (const HostsTool& t : tools) {
        if (t.missing.empty()) present.push_back(&t);
        else skipped += "; " + t.name + " " + t.missing;
    }
    std::printf("\n### The words each tool delivers\n\n`printf %%s, A WORD B` on one loopback host: intact when "
                "it printed `A,WORD,B,`. sysrun quotes every word for the remote shell; pdsh and parallel-ssh "
                "join the words with blanks, and the remote shell parses them again%s.\n\n| Word |",
                skipped.c_str());
    for (const HostsTool* t : present) std::printf(" %s |", t->kind == Kind::sysrun ? "sysrun --host" : t->name.c_str());
    std::printf("\n|---|");
    for (size_t i = 0; i < present.size(); ++i) std::printf("---|");
    std::printf("\n");
    // All at once, each word alone so that one cannot spoil the next: the table costs one connection's time.
    std::vector<std::unique_ptr<Tool>> runs;
    for (size_t i = 0; i < std::size(words); ++i)
        for (const HostsTool* t : present) {
            const std::vector<std::string> argv = probe(words[i].word);
            // sysrun --host: one host without the "host: " before each line, as pdsh -N.
            runs.push_back(std::make_unique<Tool>(
                t->kind == Kind::sysrun ? std::vector<std::string>{t->path, "--host", host[0], "-a"} + argv
                                        : tool_argv(*t, sshd, host, argv, outputs.file("w" + std::to_string(i))),
                t->env));
        }
    // Walks the runs in the order they were pushed, words outside and tools inside. Both loops
    // must keep that nesting, or results land in the wrong cells.
    auto run = runs.begin();
    for (size_t i = 0; i < std::size(words); ++i) {
        const std::string& word = words[i].word;
        // The empty word and words above 40 bytes, such as the 255-byte one, are shown by their
        // description only.
        std::printf("| %s%s |", words[i].what, word.empty() || word.size() > 40 ? "" : (" " + shown(word)).c_str());
        for (const HostsTool* t : present) {
            Tool& r = **run++;
            int status = r.wait();
            std::string out = r.out(), err = r.err();
            // parallel-ssh's results are read from its files, and only after wait, when it has
            // finished writing them.
            if (t->kind == Kind::pssh) {
                const std::string dir = outputs.file("w" + std::to_string(i));
                out = testing_support::read_file(dir + "/" + host[0]);
                err = testing_support::read_file(dir + "/err/" + host[0]);
            }
            std::printf(" %s |", arrival(word, status, out, err).c_str());
        }
        std::printf("\n");
    }
    std::fflush(stdout);
}

}  // namespace

int hosts_section(bool quick, std::mt19937& rng) {
    std::string why;
    LoopbackSshd::Settings settings;
    settings.names = kHosts;
    auto sshd = start_loopback_sshd(settings, &why);
    if (!sshd) {
        std::printf("\n### %d loopback host names at once\n\nSkipped: %s\n", kHosts, why.c_str());
        std::fflush(stdout);
        // A skipped section counts as no missed target, so a machine that cannot start the server
        // does not fail the run.
        return 0;
    }
    std::vector<HostsTool> tools = hosts_tools(*sshd);
    int missed = wall_time_table(*sshd, tools, quick, rng);
    word_table(*sshd, tools);
    return missed;
}

}  // namespace bench
