// SPDX-License-Identifier: MIT
// The filter that takes the remote status line out of a stderr stream as it
// passes, fed the way a pipe may split it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "status_filter.h"

using sysspawn_detail::Capture;
using sysspawn_detail::StatusFilter;

namespace {

const std::string kMarker = "sysspawn-remote-status-0123456789abcdef";

struct Filtered {
    std::string passed;
    int status;
};

// `stream` fed in pieces that end at `cuts`, then ended as a closed pipe ends it.
Filtered run(const std::string& stream, const std::vector<size_t>& cuts) {
    Capture out, err;
    StatusFilter filter(kMarker, StatusFilter::Sink::err);
    EXPECT_EQ(filter.attach(out, err, -1), 0);
    size_t from = 0;
    for (size_t cut : cuts) {
        filter.feed(stream.data() + from, cut - from);
        from = cut;
    }
    filter.feed(stream.data() + from, stream.size() - from);
    filter.end();
    size_t size = 0, total = 0;
    int truncated = 0;
    char* kept = err.release(&size, &total, &truncated);
    Filtered f{std::string(kept, size), filter.status()};
    std::free(kept);
    return f;
}

struct Row {
    std::string stream, passed;
    int status;
};

std::vector<Row> rows() {
    const std::string& m = kMarker;
    return {
        {"progress\n" + m + " 0\n", "progress\n", 0},
        {m + " 255\n", "", 255},
        {"no newline" + m + " 7\n", "no newline", 7},  // the program's last line unterminated
        {"a\n" + m + " 3\nlate\n", "a\nlate\n", 3},     // a background child writing after the status
        {m + " 1\n" + m + " 2\n", "", 2},              // the last one counts
        {"ssss" + m.substr(0, 20) + "\n" + m + " 9\n", "ssss" + m.substr(0, 20) + "\n", 9},
        {"s" + m + " 4\n", "s", 4},  // a false start just before the marker
        {m.substr(0, m.size() - 1) + "e 0\n", m.substr(0, m.size() - 1) + "e 0\n", -1},  // another marker
        {m + " 256\n", m + " 256\n", -1},
        {m + " 0003\n", m + " 0003\n", -1},
        {m + " x\n", m + " x\n", -1},
        {m + " \n", m + " \n", -1},
        {m + "  0\n", m + "  0\n", -1},
        {m + " 0\r\n", m + " 0\r\n", -1},
        {m + " 0", m + " 0", -1},  // cut short: what was held goes on at the end
        {m, m, -1},
        {"tail s", "tail s", -1},
    };
}

TEST(StatusFilter, StatusLineTakenOutWhereverThePipeSplitsIt) {
    for (const Row& row : rows()) {
        for (size_t cut = 0; cut <= row.stream.size(); ++cut) {
            SCOPED_TRACE("'" + row.stream + "' cut at " + std::to_string(cut));
            Filtered f = run(row.stream, {cut});
            ASSERT_EQ(f.passed, row.passed);
            ASSERT_EQ(f.status, row.status);
        }
        SCOPED_TRACE("'" + row.stream + "' a byte at a time");
        std::vector<size_t> every;
        for (size_t cut = 1; cut < row.stream.size(); ++cut) every.push_back(cut);
        Filtered f = run(row.stream, every);
        EXPECT_EQ(f.passed, row.passed);
        EXPECT_EQ(f.status, row.status);
    }
}

// The filter only ever holds back what could still be the status line.
TEST(StatusFilter, HoldsBackOnlyAPossibleStatusLine) {
    Capture out, err;
    StatusFilter filter(kMarker, StatusFilter::Sink::out);
    ASSERT_EQ(filter.attach(out, err, -1), 0);
    const std::string parts[] = {"line one\n", "partial without newline ", "then sysspawn-remote"};
    std::string expected;
    for (const std::string& part : parts) {
        filter.feed(part.data(), part.size());
        expected += part;
    }
    size_t size = 0, total = 0;
    int truncated = 0;
    char* kept = out.release(&size, &total, &truncated);
    EXPECT_EQ(std::string(kept, size), expected.substr(0, expected.size() - std::string("sysspawn-remote").size()));
    std::free(kept);
}

}  // namespace
