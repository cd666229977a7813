// The options handed to a codec as it opens, and the log lines for those it did not take.
#include "tessaline/codecdictionary.hpp"

#include <new>

#include "utility/logger.hpp"

namespace zq::korvalis::tessaline::details {

void CodecDictionary::set(const std::string& key, const std::string& value) {
    if (av_dict_set(&_dict, key.c_str(), value.c_str(), 0) < 0)
        throw std::bad_alloc();
}

bool CodecDictionary::has(const std::string& key) const {
    return av_dict_get(_dict, key.c_str(), nullptr, 0) != nullptr;
}

void CodecDictionary::log_left(utility::logger::category const& cat) const {
    for (AVDictionaryEntry const* e = nullptr; (e = av_dict_get(_dict, "", e, AV_DICT_IGNORE_SUFFIX));)
        utility::logger::log(cat, utility::logger::INFO, "Can't set option: ", e->key, "=", e->value);
}

}  // namespace zq::korvalis::tessaline::details
