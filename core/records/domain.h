// Domain names as a minor types them into a site request and as the local
// DNS resolver receives them: one normal form for both, and the rules that
// a domain a minor asks for must pass.
#ifndef TARNWICK_CORE_RECORDS_DOMAIN_H_
#define TARNWICK_CORE_RECORDS_DOMAIN_H_

#include <string>
#include <string_view>

namespace tarnwick_core {

// Removes Unicode white space from both ends, then every trailing ".", then
// lower-cases the ASCII letters; everything else is kept as it is. The
// result may be empty.
std::string normalize_domain(std::string_view text);

// True for a normalised domain of at most 253 bytes made of at least two
// dot-separated labels, each of 1 to 63 characters among a-z, 0-9 and "-"
// that neither starts nor ends with "-", the last one holding a letter.
bool is_valid_domain(std::string_view domain);

}  // namespace tarnwick_core

#endif  // TARNWICK_CORE_RECORDS_DOMAIN_H_
