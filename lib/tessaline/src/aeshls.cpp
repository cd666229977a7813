// AesHls: encrypts each HLS bundle's chunks with AES-128-CBC under the current key, holding bundles until one comes.
#include "tessaline/aeshls.hpp"

#include <algorithm>

#include "tessaline/moduleconfig.hpp"
#include "utility/logger.hpp"

namespace zq::korvalis::tessaline {

namespace {

namespace lg = utility::logger;

lg::category log_aeshls("aeshls");

}  // namespace

command::SetAesKey::SetAesKey(uint8_t const* key, std::string const& client_uri) : _client_uri(client_uri) {
    std::copy_n(key, _key.size(), _key.begin());
}

void AesHls::handler(command::SetAesKey const* key) {
    _key = key->_key;
    _uri = key->_client_uri;
    while (!_waiting.empty()) {
        encrypt_and_pass(*_waiting.front());
        _waiting.pop_front();
    }
}

void AesHls::handler(command::HlsBundle const* bundle) {
    if (_key)
        return encrypt_and_pass(*bundle);
    // No segment leaves encrypted with a key nobody configured or fetched.
    _waiting.emplace_back(bundle);
    if (_waiting.size() > waiting_limit) {
        lg::log(log_aeshls, lg::ERROR, "no AES key yet, segment dropped: ", *_waiting.front());
        _waiting.pop_front();
    }
}

void AesHls::handler(command::StopAll const* stop) {
    if (!_waiting.empty())
        lg::log(log_aeshls, lg::ERROR, "no AES key arrived, ", _waiting.size(), " segments dropped");
    _waiting.clear();
    Filter::handler(stop);
}

void AesHls::encrypt_and_pass(command::HlsBundle const& bundle) {
    hlscrypto::Iv const iv = hlscrypto::segment_iv(_segment_count);
    std::string const iv_text = hlscrypto::iv_text(iv, true);
    boost::intrusive_ptr<command::HlsBundle> out(new command::HlsBundle);
    out->_segtime_ms = bundle._segtime_ms;
    out->_duration_ms = bundle._duration_ms;
    for (auto const& [quality, chunk] : bundle._chunks) {
        auto& c = out->_chunks[quality];
        c._keyuri = _uri;
        c._video = chunk._video;
        c._audio = chunk._audio;
        c._sub = chunk._sub;
        c._iv = iv_text;
        // A quality that produced nothing stays empty, so consumers still skip it.
        if (!chunk._bindata.empty())
            hlscrypto::encrypt(*_key, iv, chunk._bindata, c._bindata);
    }
    advance_counter();
    pass_command(out);
}

// Every segment gets its own IV; a restarted job continues the sequence when it is saved.
void AesHls::advance_counter() {
    _segment_count = static_cast<int>(static_cast<uint32_t>(_segment_count) + 1u);
    if (!_save_sequence)
        return;
    flowassembler::ModuleConfig config(name());
    config._ptree->put("segment_count", _segment_count);
    config.save();
}

}  // namespace zq::korvalis::tessaline
