// HlsKeyFeed: fetches the current AES-128 key from a key server periodically and emits it as SetAesKey.
#pragma once

#include <cstdint>
#include <string>

#include "tessaline/aeshls.hpp"
#include "tessaline/filter.hpp"

namespace zq::korvalis::tessaline {

// A source of AES-128 keys: from the start of the job it asks a key server for the
// current key, and again a period after each answer or failure, and emits every key
// as a SetAesKey. Fetches run on the blocking-work pool; failures go to standard
// error as "error: " and a reason, without a key.
class HlsKeySimple : public Handler<command::StartAll>, public Filter {
public:
    static constexpr int default_period_ms = 30000;

    HlsKeySimple(std::string const& keyserver, std::string const& resource_id, std::string const& type, bool realtime,
                 int period_ms = default_period_ms);

    using Filter::handler;
    void handler(command::StartAll const*) override;

    int32_t start() const { return _timestart_s; }
    std::string const& uri() const { return _keyserver; }
    std::string const& r_id() const { return _resource_id; }
    std::string const& t() const { return _type; }
    bool is_realtime() const { return _realtime; }

    // The request for a key at p: the job's age in seconds, or the time with "realtime".
    std::string request_url(int32_t p) const;

private:
    void start_fetch();
    void fetch();

    std::string _keyserver;
    std::string _resource_id;
    std::string _type;
    bool _realtime;
    int _period_ms;
    // Written at StartAll, before the first fetch is queued; only read afterwards.
    int32_t _timestart_s = 0;
};

}  // namespace zq::korvalis::tessaline
