// SPDX-License-Identifier: MIT
#include "remote.h"

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "remote_support.h"
#include "rounds.h"
#include "sysspawn.h"

namespace bench {
namespace {

// `true` ignores its words, so only their delivery and the launch are timed;
// each of them would be mangled by a remote shell if sent unquoted.
const std::vector<std::string> remote_words = {"true", "a b", "it's", "say \"hi\"", "$HOME", "$(id)",
                                               ";",    "*",   "",     "x\ny"};

std::string ms_text(double ns) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.2f ms", ns / 1e6);
    return buf;
}

// Pairs the two series by round index and stops at the shorter one, so each difference compares
// launches made in the same round.
std::vector<double> differences(const std::vector<double>& a, const std::vector<double>& b) {
    std::vector<double> out;
    for (size_t r = 0; r < a.size() && r < b.size(); ++r) out.push_back(a[r] - b[r]);
    return out;
}

// Counts the runs that did not end with status 0 and keeps the first one's story.
struct Failures {
    int count = 0;
    std::string first;
    void add(const std::string& who, const std::string& what) {
        // The old count is tested, so only the first failure sets the text; later ones just raise
        // the count.
        if (count++ == 0) first = who + ": " + what;
    }
};

}  // namespace

// Times the same remote command launched by the library and by a plain ssh line, then judges the
// library's added time against the noise between two identical ssh contenders. A skipped section
// returns 0, so it counts as no missed target.
int remote_section(bool quick, std::mt19937& rng) {
    const int rounds = quick ? 3 : 200;
    const std::string title = "One remote launch through a loopback sshd (" + std::to_string(rounds) + " rounds)";
    std::string why;
    auto sshd = start_loopback_sshd({}, &why);
    if (!sshd) {
        std::printf("\n### %s\n\nSkipped: %s\n", title.c_str(), why.c_str());
        std::fflush(stdout);
        return 0;
    }
    const std::string host = sshd->hosts()[0];
    std::string command;
    // ssh hands the remote shell a single string, so each word is quoted and joined by a blank:
    // 'true' 'a b' and so on. The empty word becomes '' and is still delivered as a word.
    for (const std::string& w : remote_words) command += (command.empty() ? "" : " ") + shell_quoted(w);
    const std::vector<std::string> line = {"/usr/bin/ssh", "-F", sshd->client_config(), "-T", host, command};
    // These pointers refer to the strings in remote_words, which outlive every launch.
    std::vector<const char*> argv;
    for (const std::string& w : remote_words) argv.push_back(w.c_str());
    argv.push_back(nullptr);
    // A named object, so it lives until the function returns; an unnamed temporary would be
    // destroyed at the end of this line, before the first launch.
    testing_support::ScopedEnv shell("ZELK_REMOTE_SHELL", sshd->remote_shell());

    Failures failures;
    auto library = [&] {
        return time_once([&] {
            SYS_spawn_result r;
            if (SYS_spawn_remote_opts(host.c_str(), argv.data(), nullptr, &r) != 0)
                failures.add("SYS_spawn_remote_opts", r.message);
            else if (!r.exited || r.exit_status != 0 || r.remote_shell_failed)
                failures.add("SYS_spawn_remote_opts", "status " + std::to_string(r.exit_status));
            // Released inside the timed call, after success and failure alike, so freeing the
            // result counts in the library's time.
            SYS_spawn_result_release(&r);
        });
    };
    auto by_hand = [&] {
        return time_once([&] {
            // Building the environment, creating the memory files and destroying the Tool all fall
            // inside the timed call too.
            Tool ssh(line, {});
            if (int status = ssh.wait(); status != 0)
                failures.add("ssh", "status " + std::to_string(status) + ": " + ssh.err());
        });
    };
    // This order fixes the indices used below: times[0] is the library, times[1] line A, times[2]
    // line B.
    std::vector<Contender> contenders = {{"ours", library}, {"A", by_hand}, {"B", by_hand}};
    for (const Contender& c : contenders) c.sample();  // the first connection pages in ssh and sshd
    auto times = run_rounds(contenders, rounds, rng);

    // Less one for `true` itself: ten entries print as 9 words.
    const std::string words = std::to_string(remote_words.size() - 1);
    std::vector<Row> rows = {
        {"hand-written `ssh -F CFG -T host 'true' 'a b' …` (A), posix_spawnp + waitpid", quartiles(times[1]).median,
         std::nullopt, std::nullopt, ""},
        {"the same line again (B): the A/A pair", quartiles(times[2]).median, quartiles(ratios(times[2], times[1])),
         std::nullopt, "the noise"},
        {"SYS_spawn_remote_opts, `true` and the same " + words + " words", quartiles(times[0]).median,
         quartiles(ratios(times[0], times[1])), std::nullopt, "its remote wrapper included"},
    };
    if (failures.count)
        rows.push_back({std::to_string(failures.count) + " runs failed; the first: " + failures.first, std::nullopt,
                        std::nullopt, std::nullopt, ""});
    // No row above carries a target, so this starts at 0; the one target of the section is judged
    // in the second table.
    int missed = print_table(title, "line A", rows);

    // The quartiles are taken over per-round differences, not as a difference of medians, so slow
    // drift of the machine largely cancels out.
    Quartiles added = quartiles(differences(times[0], times[1]));
    Quartiles aa = quartiles(differences(times[2], times[1]));
    // Dividing by 1e4 gives hundredths of a millisecond: 1,234,567 ns becomes 123.46, rounds to
    // 123 and ends as 1.23 ms. The verdict thus uses the same spread the reader sees.
    const double spread_ms = std::round((aa.q3 - aa.q1) / 1e4) / 100;  // as printed: two decimals
    std::printf("\n#### The library's added time\n\nPer round: the library's launch less line A, and line B less "
                "line A (the A/A pair). Target: the added time's median below the spread (Q3 − Q1) of the A/A "
                "differences.\n\n");
    std::printf("| Difference per round | Median | Q1 – Q3 | Target |\n|---|---:|---:|---|\n");
    std::printf("| SYS_spawn_remote_opts − A | %s | %s – %s | under the A/A spread: %s |\n", ms_text(added.median).c_str(),
                ms_text(added.q1).c_str(), ms_text(added.q3).c_str(),
                target_text(Target{Target::AtMost, spread_ms}, added.median / 1e6, &missed, " ms").c_str());
    std::printf("| B − A (A/A) | %s | %s – %s | spread %.2f ms |\n", ms_text(aa.median).c_str(),
                ms_text(aa.q1).c_str(), ms_text(aa.q3).c_str(), spread_ms);
    std::fflush(stdout);
    return missed;
}

}  // namespace bench
