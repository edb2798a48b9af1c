# Values delivered with the build rather than read at run time.

# The minisign public key (the key line of its public key file) that the
# category list must be signed with; scripts/sign_category_list.sh prints it.
# The placeholder is no key, so a build without a real one rejects every list.
set(TWK_CATEGORY_LIST_PUBLIC_KEY "REEMPLAZAR_CON_CLAVE_PUBLICA_MINISIGN" CACHE STRING
    "minisign public key line that the category list is checked with")
if(NOT TWK_CATEGORY_LIST_PUBLIC_KEY MATCHES "^[A-Za-z0-9+/=_]+$")
  message(FATAL_ERROR "TWK_CATEGORY_LIST_PUBLIC_KEY is not a minisign key line")
endif()

# Public DNS resolvers that also answer DNS over HTTPS: the firewall blocks
# HTTPS to these addresses, IPv4 first, then IPv6, joined by commas. Every
# provider named by its IPv4 addresses is named by its IPv6 ones too, as each
# publishes them for its resolver: Cloudflare, Google, Quad9, OpenDNS, AdGuard.
set(TWK_DOH_RESOLVER_ADDRESSES_V4
    "1.1.1.1,1.0.0.1,8.8.8.8,8.8.4.4,9.9.9.9,149.112.112.112,208.67.222.222,208.67.220.220,94.140.14.14,94.140.15.15")
set(TWK_DOH_RESOLVER_ADDRESSES_V6
    "2606:4700:4700::1111,2606:4700:4700::1001,2001:4860:4860::8888,2001:4860:4860::8844,2620:fe::fe,2620:fe::9,2620:119:35::35,2620:119:53::53,2a10:50c0::ad1:ff,2a10:50c0::ad2:ff")
set(TWK_DOH_RESOLVER_ADDRESSES
    "${TWK_DOH_RESOLVER_ADDRESSES_V4},${TWK_DOH_RESOLVER_ADDRESSES_V6}"
    CACHE STRING "DNS-over-HTTPS resolver addresses blocked on port 443")
unset(TWK_DOH_RESOLVER_ADDRESSES_V4)
unset(TWK_DOH_RESOLVER_ADDRESSES_V6)
if(NOT TWK_DOH_RESOLVER_ADDRESSES MATCHES "^[0-9A-Fa-f.:,]+$")
  message(FATAL_ERROR "TWK_DOH_RESOLVER_ADDRESSES holds something other than addresses")
endif()
