// What a request's Transfer-Encoding headers say of how its body is framed.
#pragma once

#include "utility/http/headersparser.hpp"

namespace utility::http {

enum class TransferCoding {
    none,      // no Transfer-Encoding header
    chunked,   // chunked alone, the one coding a body can be read in
    unknown,   // well formed, chunked last, with codings before it that are not read
    unframed,  // chunked not last, twice, or a list that is not one of codings
};

// The codings of every Transfer-Encoding header in order, as one list.
TransferCoding transfer_coding(const HeadersParser& headers);

}  // namespace utility::http
