// The HLS writer's AES-128-CBC encryption, with a fixed key or keys rotated by a key server's table.
#include "tessaline/segmentencryption.hpp"

#include <sstream>
#include <stdexcept>

#include <boost/property_tree/json_parser.hpp>

#include "tessaline/documentlimits.hpp"
#include "tessaline/fautils.hpp"
#include "tessaline/keyserver.hpp"
#include "tessaline/moduleconfig.hpp"
#include "utility/async.hpp"
#include "utility/logger.hpp"

namespace zq::korvalis::tessaline::details {

namespace {

namespace lg = utility::logger;

// Encrypts the chunks of HLS segments with AES-128-CBC, choosing the key by the segment's time
// when keys rotate. setRotate() works out the key server and channel from the URI, arms a timer
// and fetches the first table; after that each timer run fetches on a blocking-work thread and
// arms the next. seal() takes the key from the latest table through check_drmkey(). The URI and
// the encryption switch must be set before setRotate(), which reads both. _keys_mx guards the
// table shared by fetching and sealing.
lg::category log_segmentencryption("hlswriter");

// Key texts never reach the log: a line names a key by its fingerprint.
void log_key(std::string const& key, std::optional<int32_t> from = std::nullopt) {
    std::string const fp = hlscrypto::fingerprint(key);
    if (from)
        lg::log(log_segmentencryption, lg::NOTICE, "Setting drmkey to: \"", fp, "\" (in force from ", *from, ")");
    else
        lg::log(log_segmentencryption, lg::NOTICE, "Setting drmkey to: \"", fp, "\"");
}

}  // namespace

// Returns nothing when the status inside the JSON is not 200, and throws when the document is
// malformed. The size and nesting limits are checked before the parser sees the text.
std::optional<std::map<int32_t, std::string>> SegmentEncryption::key_table(std::string const& body) {
    documents::check_json(body, {max_answer, 8, 100000});
    boost::property_tree::ptree pt;
    std::istringstream in(body);
    boost::property_tree::read_json(in, pt);
    int const status = pt.get<int>("status");
    lg::log(log_segmentencryption, lg::NOTICE, "Read JSON status: ", status);
    if (status != 200)
        return std::nullopt;
    std::map<int32_t, std::string> table;
    for (auto const& [name, element] : pt.get_child("message")) {
        if (element.size() < 2)
            throw std::runtime_error("a key table element holds fewer than two members");
        // The two members are read by position, whatever their names: first the start in seconds,
        // then the key. One bad key rejects the whole table, and if a start occurs twice the later
        // key wins.
        auto it = element.begin();
        auto const start = it->second.get_value<int32_t>();
        std::string const key = (++it)->second.data();
        if (!hlscrypto::parse_key(key))
            throw std::runtime_error("the key from " + std::to_string(start) + " is not 32 hexadecimal digits");
        table[start] = key;
    }
    return table;
}

std::string SegmentEncryption::key_server_of(std::string const& uri) {
    auto const scheme = uri.find("//");
    // The search starts behind the "//" if there is one, so its slashes do not end the server
    // part; otherwise it starts at 1, so a leading slash does not. "host/live/ch1" gives "host",
    // and channel_of() gives "ch1".
    auto const slash = uri.find('/', scheme == std::string::npos ? 1 : scheme + 2);
    return slash == std::string::npos ? uri : uri.substr(0, slash);
}

std::string SegmentEncryption::channel_of(std::string const& uri) {
    auto const slash = uri.rfind('/');
    return slash == std::string::npos ? uri : uri.substr(slash + 1);
}

void SegmentEncryption::setDrmKey(std::string const& key) {
    // Checked before the assignment, so a bad key leaves the current one in place.
    if (!hlscrypto::parse_key(key))
        throw std::invalid_argument("HlsWriter: \"drmkey\" must be exactly 32 hexadecimal digits");
    _drmkey = key;
    log_key(_drmkey);
}

void SegmentEncryption::setRotate(bool isrotate, boost::weak_ptr<FilterBase> owner) {
    _isrotate = isrotate;
    if (!isrotate)
        return;
    _channel_name = channel_of(_uri);
    _key_server = key_server_of(_uri);
    // Must be set before restart_timer(), which copies it into the callback. The timer in turn is
    // armed before the first fetch, which may throw.
    _owner = std::move(owner);
    lg::log(log_segmentencryption, lg::NOTICE, "Key server: ", _key_server, ", channel name: ", _channel_name);
    restart_timer();
    get_drmkeys();
    if (auto const in_force = key_before(now_time_us() / 1000)) {
        _drmkey = in_force->second;
        log_key(_drmkey, in_force->first);
    }
    // A key set earlier through setDrmKey() also satisfies this check.
    if (_isdrm && _drmkey.empty())
        throw std::runtime_error("HlsWriter: the key server has no key in force for channel " + _channel_name);
}

// The fetch runs outside the lock, so sealing does not wait for the network. A failed fetch
// throws, and an empty or refused table returns early; in both cases the old table stays in use.
void SegmentEncryption::get_drmkeys() {
    std::string const url = keyserver::base_url(_key_server) + "/aes/keys?channel=" + keyserver::escape(_channel_name);
    keyserver::Answer const answer = keyserver::get(url, max_answer);
    lg::log(log_segmentencryption, lg::NOTICE, "Response from key server: ", answer.body.size(), " bytes, ",
            hlscrypto::fingerprint(answer.body));
    if (answer.status != 200)
        throw std::runtime_error("key server answered status " + std::to_string(answer.status));
    auto table = key_table(answer.body);
    if (!table || table->empty())
        return;
    std::lock_guard lock(_keys_mx);
    _aes_keys.swap(*table);
}

// Runs on a blocking-work thread; whatever happens, the next fetch is armed.
void SegmentEncryption::fetch_and_rearm() {
    try {
        get_drmkeys();
    } catch (documents::Refused const& e) {
        lg::log(log_segmentencryption, lg::WARNING, "Key table refused: ", e.what());
    } catch (std::exception const& e) {
        lg::log(log_segmentencryption, lg::ERROR, "Key table fetch failed: ", e.what());
    }
    restart_timer();
}

// The timer and the fetch it queues act only while the writer lives; this object is
// part of it.
void SegmentEncryption::restart_timer() {
    std::lock_guard lock(_keys_mx);
    boost::weak_ptr<FilterBase> const owner = _owner;
    _timeout.reset(
        owner,
        [this, owner] {
            utility::async::schedule([this, owner] {
                // The lock is taken on the work thread and lasts through the fetch, so the writer
                // cannot be destroyed under it. Once the writer is gone, nothing arms the timer
                // again.
                if (auto alive = owner.lock())
                    fetch_and_rearm();
            });
        },
        _period_ms);
}

// Finds the last key that starts strictly before ms, relying on the map's ascending order to stop
// early. With keys from 100 and 200, 150000 gives the first, 200000 still the first and 200001 the
// second; 100000 gives none.
std::optional<std::pair<int32_t, std::string>> SegmentEncryption::key_before(int64_t ms) {
    std::lock_guard lock(_keys_mx);
    std::optional<std::pair<int32_t, std::string>> found;
    for (auto const& entry : _aes_keys) {
        // Widened first, because a present-day time in seconds times 1000 does not fit 32 bits.
        if (int64_t{entry.first} * 1000 >= ms)
            break;
        found = entry;
    }
    return found;
}

hlscrypto::Key SegmentEncryption::check_drmkey(int64_t timestamp_ms, std::string const& module) {
    if (_isrotate) {
        auto const candidate = key_before(timestamp_ms);
        if (candidate && candidate->second != _drmkey) {
            _drmkey = candidate->second;
            log_key(_drmkey, candidate->first);
            // A changed key is also saved in the module's configuration, so the stored "drmkey"
            // follows the rotation.
            flowassembler::ModuleConfig config(module);
            config._ptree->put("drmkey", _drmkey);
            config.save();
        }
    }
    // Before the table's first key the current one stays in force.
    auto const key = hlscrypto::parse_key(_drmkey);
    if (!key)
        throw std::runtime_error("encrypt error: no key");
    return *key;
}

void SegmentEncryption::seal(command::HlsBundle& bundle, int32_t counter, std::string const& module) {
    if (!_isdrm)
        return;
    // Fetched before the loop, so a missing key throws while the chunks are still untouched. All
    // qualities of the segment share this key and IV.
    hlscrypto::Key const key = check_drmkey(bundle._segtime_ms, module);
    hlscrypto::Iv const iv = hlscrypto::segment_iv(counter);
    // With rotation the URI carries the same segment time that chose the key.
    std::string const uri = _isrotate ? _uri + "?timestamp=" + std::to_string(bundle._segtime_ms) : _uri;
    for (auto& [quality, chunk] : bundle._chunks) {
        // A quality that produced nothing stays empty, so consumers still skip it.
        if (chunk._bindata.empty())
            continue;
        hlscrypto::encrypt(key, iv, chunk._bindata, _bindata);
        // The swap puts the encrypted bytes into the chunk and leaves its old buffer in _bindata
        // as the output space for the next one.
        chunk._bindata.swap(_bindata);
        chunk._keyuri = uri;
    }
}

}  // namespace zq::korvalis::tessaline::details
