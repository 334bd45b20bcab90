// One version for everything that shows one: config/app.json is the source; the program's, the project's,
// the changelog's top entry, the man page's and the AppStream release's must all say the same.
#include "quillbay_config.h"
#include "support/harness.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <regex>
#include <string>

namespace {

std::string first_match(const std::string& text, const std::regex& re) {
    std::smatch m;
    return std::regex_search(text, m, re) ? m[1].str() : std::string();
}

TEST(Version, EveryPlaceSaysTheVersionOfTheAppConfiguration) {
    auto app = nlohmann::json::parse(qtest::read_file(qtest::source_dir() + "/config/app.json"));
    const std::string version = app.at("version").get<std::string>();
    ASSERT_FALSE(version.empty());
    EXPECT_EQ(std::string(quillbay::config::kVersion), version);

    // A package of a new version must not carry the last version's changelog on top.
    const std::string changelog = qtest::read_file(qtest::source_dir() + "/packaging/changelog");
    EXPECT_EQ(first_match(changelog, std::regex(R"(^quillbay \(([^)]*)\))")), version)
        << changelog.substr(0, 200);

    const std::string cache = qtest::read_file(qtest::build_dir() + "/CMakeCache.txt");
    EXPECT_EQ(first_match(cache, std::regex(R"(CMAKE_PROJECT_VERSION:STATIC=([^\n]*))")), version);

    // The man page's header and the metainfo's release: the version, and the date of the changelog's top
    // entry.
    const std::string man = qtest::read_file(qtest::build_dir() + "/packaging/quillbay.1");
    const std::string date = first_match(man, std::regex(R"re(^\.TH QUILLBAY 1 "([0-9-]+)")re"));
    EXPECT_NE(man.find("\"Quillbay " + version + "\""), std::string::npos) << man.substr(0, 200);
    const std::string trailer = first_match(changelog, std::regex(R"(\n -- [^\n]*  ([^\n]*))"));
    ASSERT_FALSE(trailer.empty());
    // "Mon, 14 Dec 2026 12:00:00 +0000" against "2026-12-14".
    std::smatch d;
    ASSERT_TRUE(std::regex_match(date, d, std::regex(R"(([0-9]{4})-([0-9]{2})-([0-9]{2}))"))) << date;
    const char* months[]
        = { "Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec" };
    const std::string expected = std::to_string(std::stoi(d[3].str())) + " "
        + months[std::stoi(d[2].str()) - 1] + " " + d[1].str() + " ";
    EXPECT_NE(trailer.find(", " + expected), std::string::npos) << trailer << " / " << date;

    const std::string metainfo = qtest::read_file(
        qtest::build_dir() + "/" + std::string(quillbay::config::kAppId) + ".metainfo.xml");
    EXPECT_NE(
        metainfo.find("<release version=\"" + version + "\" date=\"" + date + "\"/>"), std::string::npos)
        << metainfo;
}

} // namespace
