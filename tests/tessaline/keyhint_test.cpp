/*
 * Checks the advice given for a module key that is not known: first the search for the nearest key
 * alone, on a small list made here, then the whole hint text for class names and aliases. The last
 * test ties the key table to the class table by expanding one check per module class, so a class
 * without an entry is caught here. The tests share no state.
 */
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "tessaline/flowassembler.hpp"
#include "tessaline/flowassembler_factory.hpp"
#include "tessaline/keyhint.hpp"
#include "tessaline/modulekeytable.hpp"

namespace fa = zq::korvalis::tessaline::flowassembler;

TEST(KeyHint, TheNearestKeyIsACaseOrAFewEditsOrAWordAway) {
    // The list holds the placeholder <stream name> on purpose: it is not offered as a near key,
    // not even for a key spelled just like it.
    std::vector<std::string_view> const keys{"uri",          "stream_loop", "realtime", "shift_ts",
                                             "channel_name", "ts_offset",   "wrap_ts",  "<stream name>"};
    struct Case {
        char const* key;
        char const* nearest;  // empty: none
    } const cases[] = {
        {"URI", "uri"},
        {"strem_loop", "stream_loop"},
        {"stream_lopo", "stream_loop"},
        {"realtimes", "realtime"},
        {"loop", "stream_loop"},
        {"channel", "channel_name"},
        {"ts_offset_ms", "ts_offset"},
        {"ur", "uri"},
        {"colour", ""},
        {"timeout_ms", ""},
        {"<stream name>", ""},
        {"", ""},
    };
    for (auto const& tc : cases) {
        auto const near = fa::nearest_key(tc.key, keys);
        // No near key turns into an empty string here, which is how the table writes none.
        EXPECT_EQ(near ? std::string(*near) : std::string(), tc.nearest) << tc.key;
    }
}

// The warning names the class as the reference does, whatever name or alias reached it,
// and the keys every module takes after the class's own.
TEST(KeyHint, TheHintListsTheClassKeysAndTheNearest) {
    struct Case {
        char const* klass;
        char const* key;
        char const* hint;
    } const cases[] = {
        {"FileDemuxer", "loop",
         "keys of FileDemuxer: uri, stream_loop, realtime, shift_ts, channel_name, ts_offset, wrap_ts, streams, "
         "queue_bytes; did you mean \"stream_loop\"?"},
        {"Logger2", "tags", "keys of Logger: tag, queue_bytes; did you mean \"tag\"?"},
        {"Timeout", "start_delays",
         "keys of TimeOut: timeout, start, start_delay, queue_bytes; did you mean "
         "\"start_delay\"?"},
        {"AVRenum", "queue_byte", "keys of AVRenum: queue_bytes; did you mean \"queue_bytes\"?"},
        {"FilterStream", "renum.in.a.1", "keys of FilterStream: <stream name>, queue_bytes"},
        {"NoSuchClass", "x", ""},
    };
    for (auto const& tc : cases)
        EXPECT_EQ(fa::unknown_key_hint(tc.klass, tc.key), tc.hint) << tc.klass;
}

// The table made from the reference holds every class the class table accepts.
TEST(KeyHint, EveryClassHasItsEntry) {
// The class name is pasted onto create_ and also quoted by #, so one list serves for the factory,
// the name in the entry and the lookup by name. ASSERT_NE ends the test before a null entry would
// be read.
#define TESSALINE_EXPECT_ENTRY(klass)                                    \
    {                                                                    \
        auto const* entry = fa::documented_keys(fa::create_##klass);     \
        ASSERT_NE(entry, nullptr) << #klass;                             \
        EXPECT_EQ(entry->name, #klass);                                  \
        EXPECT_EQ(fa::lookup_factory(#klass), entry->factory) << #klass; \
    }
    TESSALINE_MODULE_CLASSES(TESSALINE_EXPECT_ENTRY)
#undef TESSALINE_EXPECT_ENTRY
    std::vector<std::string_view> const every(fa::keys_of_every_module().begin(), fa::keys_of_every_module().end());
    // The key class is taken by every module too, yet the hints above list only queue_bytes of
    // these two.
    EXPECT_EQ(every, (std::vector<std::string_view>{"class", "queue_bytes"}));
}
