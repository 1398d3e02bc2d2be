// Run requests: key check, skip of configured keys, choice of the runner. A search path without
// puppet makes any attempt to run puppet visible (result 4) without running a tool.
#include "sysconfig_test_support.h"

using namespace korvex::sysconfig::test;

class Dispatch : public ::testing::Test {
protected:
    uint32_t run_string(const char *text, uint32_t flags, const char *scheme, const char *key) {
        return kx_sysconfig_run_string(text, flags, scheme, key, &Completions::record, &done);
    }
    uint32_t run_uri(const char *uri, uint32_t flags, const char *scheme, const char *key) {
        return kx_sysconfig_run_uri(uri, flags, scheme, key, &Completions::record, &done);
    }

    bool tried_puppet() const { return !log.starting_with("check_puppet:").empty(); }

    TempDir keys_dir{"dispatch-keys"};
    TempDir work{"dispatch-work"};
    TempDir no_tools{"dispatch-path"};
    KeysDirectory keys{keys_dir.path() + "/"};
    WorkingDirectory cwd{work.path()};
    ScopedEnv path{"PATH", no_tools.path()};
    LogCapture log;
    Completions done;
};

TEST_F(Dispatch, ConfiguredKeysAreSkippedUnlessForced) {
    for (const char *stored : {"FAILED\n1", "ERROR", "", "OK\nSaved 1 file(s)\n"}) {
        SCOPED_TRACE(stored);
        ASSERT_EQ(kx_sysconfig_set_configured("k", stored), 0u);
        for (uint32_t flags : {0u, 2u}) {
            done.results.clear();
            EXPECT_EQ(run_string("notify {}", flags, "puppet", "k"), 0u);
            EXPECT_EQ(run_uri("http://127.0.0.1:1/x", flags, "puppet", "k"), 0u);
            // The scheme is not even looked at.
            EXPECT_EQ(run_string("x", flags, "chef", "k"), 0u);
            EXPECT_EQ(done.results, (std::vector<int32_t>{0, 0, 0}));
        }
        EXPECT_FALSE(tried_puppet()) << log.dump();
        EXPECT_EQ(read_file(keys_dir.file("k")), stored);

        done.results.clear();
        EXPECT_EQ(run_string("notify {}", 3, "puppet", "k"), 4u);
        EXPECT_TRUE(tried_puppet());
        EXPECT_TRUE(done.results.empty());
        log.clear();
    }
}

TEST_F(Dispatch, SchemesAreMatchedWithoutRegardToCase) {
    EXPECT_EQ(run_string("notify {}", 0, "PUPPET", "p"), 4u);
    EXPECT_TRUE(tried_puppet()) << log.dump();

    EXPECT_EQ(run_string("", 0, "Augeas", "a"), 0u);
    EXPECT_EQ(done.results, std::vector<int32_t>{0});
    EXPECT_EQ(stored_status("a"), "OK\n");
}

TEST_F(Dispatch, UnknownSchemeIsRefusedQuietly) {
    for (const char *scheme : {"chef", "", "puppetx", static_cast<const char *>(nullptr)}) {
        SCOPED_TRACE(scheme != nullptr ? scheme : "(null)");
        EXPECT_EQ(run_string("x", 0, scheme, "k"), 2u);
        EXPECT_EQ(run_uri("file:///dev/null", 1, scheme, "k"), 2u);
    }
    EXPECT_TRUE(done.results.empty());
    EXPECT_TRUE(log.lines().empty()) << log.dump();
    EXPECT_EQ(stored_status(), std::nullopt);
}

TEST_F(Dispatch, InvalidKeyIsRefusedBeforeTheScheme) {
    for (const char *scheme : {"chef", "puppet", "augeas"}) {
        SCOPED_TRACE(scheme);
        EXPECT_EQ(run_string("x", 1, scheme, "../k"), 2u);
        EXPECT_EQ(run_uri("file:///dev/null", 1, scheme, ""), 2u);
    }
    EXPECT_TRUE(done.results.empty());
    EXPECT_FALSE(tried_puppet());
    EXPECT_EQ(log.starting_with("check_key_sanity: Invalid key filename ../k").size(), 3u)
        << log.dump();
    EXPECT_EQ(log.starting_with("check_key_sanity: key cannot be empty").size(), 3u) << log.dump();
    EXPECT_TRUE(fs::is_empty(keys_dir.path()));
}

// Each kind of refusal says why, quoting at most 256 bytes of what the caller sent, and never a
// password in a URI.
TEST_F(Dispatch, RefusalsSayWhy) {
    HttpServer server;
    RefusingTcpPort closed;
    const std::string port = std::to_string(closed.port());
    const std::string missing = server.url("/missing");
    const std::string with_password = "http://admin:secret@127.0.0.1:" + port + "/x";
    const std::string rule = "a key holds only letters A-Z and a-z, digits 0-9, \"_\", \"-\" and "
                             "\".\", and does not start with \".\"";
    const std::string schemes = ": the schemes are \"puppet\" and \"augeas\"";
    const std::tuple<const char *, const char *, std::string, std::string, uint32_t, std::string>
        cases[] = {
            {nullptr, "", "augeas", "a\"b/c", 2,
             "invalid key \"a\\\"b/c\": \"\\\"\" and \"/\" are not allowed; " + rule},
            {nullptr, "", "chef", "k", 2, "unknown scheme \"chef\"" + schemes},
            {nullptr, "", std::string(1000, 'x'), "k", 2,
             "unknown scheme \"" + std::string(252, 'x') + "...(748 more bytes)\"" + schemes},
            {with_password.c_str(), nullptr, "augeas", "k", 3,
             "cannot download http://127.0.0.1:" + port + "/x: Couldn't connect to server"},
            {missing.c_str(), nullptr, "puppet", "k", 4,
             "cannot start puppet: Failed to execute child process \u201cpuppet\u201d (No such "
             "file "
             "or directory)"},
            {missing.c_str(), nullptr, "augeas", "k", 3,
             "cannot download " + missing + ": HTTP/1.0 404 Not Found"},
        };
    for (const auto &[uri, text, scheme, key, code, reason] : cases) {
        SCOPED_TRACE(reason);
        std::string said;
        EXPECT_EQ(korvex::sysconfig::run_document(uri, text, 0, scheme.c_str(), key.c_str(),
                                                  &Completions::record, &done, &said),
                  code);
        EXPECT_EQ(said, reason);
    }
    EXPECT_TRUE(done.results.empty());
    EXPECT_EQ(log.dump().find("secret"), std::string::npos) << log.dump();
}

// What was applied, and when: sorted by key, an outcome line each, the status files' times.
TEST_F(Dispatch, KeysAreListedWithTheirOutcomeAndTime) {
    const int64_t before = time(nullptr);
    for (const auto &[key, script] : std::vector<std::pair<const char *, const char *>>{
             {"web", ""}, {"db", "frobnicate\n"}, {"auth.v2", ""}})
        ASSERT_EQ(run_string(script, 0, "augeas", key), 0u);
    const int64_t after = time(nullptr);
    write_file(keys_dir.file("not a key"), "OK");
    write_file(keys_dir.file(".hidden"), "OK");

    std::vector<korvex::sysconfig::KeyEntry> entries;
    for (int listing = 0; listing < 2; ++listing)
        ASSERT_EQ(korvex::sysconfig::list_keys(entries), 0u);
    ASSERT_EQ(entries.size(), 3u);
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"auth.v2", "OK"}, {"db", "FAILED -1"}, {"web", "OK"}};
    for (size_t i = 0; i < entries.size(); ++i) {
        EXPECT_EQ(std::make_pair(entries[i].key, entries[i].outcome), expected[i]);
        EXPECT_GE(entries[i].when, before);
        EXPECT_LE(entries[i].when, after);
    }
    EXPECT_EQ(korvex::sysconfig::key_entry("db")->when, entries[1].when);
    // The names that are no key's are logged once, not at every listing.
    EXPECT_EQ(log.starting_with("list_keys: 2 entries of the keys folder " + keys_dir.path() +
                                " are not key status files: \".hidden\", \"not a key\"")
                  .size(),
              1u)
        << log.dump();

    // Past the bound the list is refused, naming it.
    for (int i = 0; i < 10000; ++i)
        write_file(keys_dir.file("n" + std::to_string(i)), "");
    std::string reason;
    EXPECT_EQ(korvex::sysconfig::list_keys(entries, &reason), 4u);
    EXPECT_EQ(reason, "the keys folder " + keys_dir.path() +
                          " holds more than 10000 keys, more than a list shows");
}
