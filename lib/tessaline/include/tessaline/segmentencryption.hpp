// The HLS writer's AES-128-CBC encryption, with a fixed key or keys rotated by a key server's table.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/weak_ptr.hpp>

#include "tessaline/command/hlsbundle.hpp"
#include "tessaline/filterbase.hpp"
#include "tessaline/hlscrypto.hpp"
#include "utility/timerguard.hpp"

namespace zq::korvalis::tessaline::details {

// The encryption side of the HLS writer: AES-128-CBC over every chunk of a segment with
// the key in force, either fixed or, with rotation, chosen by the segment's time from a
// table of keys that a key server sends at creation and hourly after. Encryption never
// starts without a key: one must be configured or come with the first table.
class SegmentEncryption {
public:
    static constexpr int fetch_period_ms = 3600000;
    // A key table answer longer than this is refused.
    static constexpr size_t max_answer = 1 << 20;

    explicit SegmentEncryption(int period_ms = fetch_period_ms) : _period_ms(period_ms) {}
    SegmentEncryption(SegmentEncryption const&) = delete;
    SegmentEncryption& operator=(SegmentEncryption const&) = delete;

    void setUri(std::string const& uri) { _uri = uri; }
    // Kept only: the IV always carries the segment counter.
    void setIV(std::string const& iv) { _iv = iv; }
    // Exactly 32 hexadecimal digits, else std::invalid_argument.
    void setDrmKey(std::string const& key);
    void setDRM(bool isdrm) { _isdrm = isdrm; }
    // Every segment leaves encrypted.
    bool encrypts() const { return _isdrm; }
    // On: the key server and the channel name come from the URI; the key table is
    // fetched at once (a failure throws) and again every period while owner lives, and the
    // key in force now becomes the current one. Encryption without any key throws.
    void setRotate(bool isrotate, boost::weak_ptr<FilterBase> owner);

    // Encrypts the chunks of a segment whose IV carries counter with the key in force
    // at its time and names the key URI in them; a key chosen anew is saved as "drmkey"
    // in the configuration of the module. Nothing happens without encryption.
    void seal(command::HlsBundle& bundle, int32_t counter, std::string const& module);

    // The key server and the channel name of a key URI: the URI up to the first "/"
    // after its "//" (after its first character when it has none), and what follows
    // its last "/".
    static std::string key_server_of(std::string const& uri);
    static std::string channel_of(std::string const& uri);

    // One fetch of the key table; a failure throws and leaves the table as it was.
    void get_drmkeys();

    // A table of keys from a key server's answer: an object with "status" and, for 200,
    // "message", a list whose elements give a start second and a key text by position.
    // Nothing for another status; a malformed answer throws, one too large or too deep
    // documents::Refused.
    static std::optional<std::map<int32_t, std::string>> key_table(std::string const& body);

private:
    hlscrypto::Key check_drmkey(int64_t timestamp_ms, std::string const& module);
    // The start and key text of the last table entry that starts before ms.
    std::optional<std::pair<int32_t, std::string>> key_before(int64_t ms);
    void fetch_and_rearm();
    void restart_timer();

    std::string _uri;
    std::string _iv;
    // The key in force as 32 hexadecimal digits; empty until one is known.
    std::string _drmkey;
    bool _isdrm = false;
    bool _isrotate = false;
    int _period_ms;
    // Ciphertext of one chunk; its storage passes from chunk to chunk.
    std::vector<uint8_t> _bindata;
    std::string _channel_name;
    std::string _key_server;
    // First second of validity to key text. Replaced whole on a fetch thread, read on the
    // writer's thread; guarded by _keys_mx, as is the timer.
    std::map<int32_t, std::string> _aes_keys;
    utility::TimerGuard _timeout;
    std::mutex _keys_mx;
    boost::weak_ptr<FilterBase> _owner;
};

}  // namespace zq::korvalis::tessaline::details
