// AesHls: encrypts each HLS bundle's chunks with AES-128-CBC under the current key, holding bundles until one comes.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <string>

#include "tessaline/command/hlsbundle.hpp"
#include "tessaline/filter.hpp"
#include "tessaline/hlscrypto.hpp"

namespace zq::korvalis::tessaline {

namespace command {

// A new AES-128 key and the URI under which players fetch it.
class SetAesKey : public Message<SetAesKey, MessageBase> {
public:
    // Copies 16 bytes from key.
    SetAesKey(uint8_t const* key, std::string const& client_uri);

    hlscrypto::Key _key;
    std::string _client_uri;
};

}  // namespace command

// Encrypts HLS segments with AES-128-CBC: every bundle leaves as a new bundle whose
// chunks hold the encrypted bytes (an empty chunk stays empty), the current key URI and
// the IV of the segment counter, which advances with every segment. Until the first key arrives bundles wait;
// past waiting_limit the oldest is dropped.
class AesHls : public Handler<command::HlsBundle>, public Handler<command::SetAesKey>, public Filter {
public:
    static constexpr size_t waiting_limit = 8;

    AesHls() = default;

    void setSegmentCount(int count) { _segment_count = count; }
    // With it the next counter is stored as "segment_count" in the module's
    // configuration after every segment.
    void setSaveSequence(bool save) { _save_sequence = save; }

    using Filter::handler;
    void handler(command::HlsBundle const* bundle) override;
    void handler(command::SetAesKey const* key) override;
    // Bundles still waiting for a key when the job ends are reported lost.
    void handler(command::StopAll const* stop) override;

private:
    void encrypt_and_pass(command::HlsBundle const& bundle);
    void advance_counter();

    std::optional<hlscrypto::Key> _key;
    std::string _uri;
    int _segment_count = 0;
    bool _save_sequence = false;
    std::deque<boost::intrusive_ptr<command::HlsBundle const>> _waiting;
};

}  // namespace zq::korvalis::tessaline
