# Build-time configuration of the launcher. Override any value on the cmake command line (-DNAME=value).
# The shipped build talks to https origins only; a development build may point these at a loopback http origin.
set(DHV_APP_VERSION "0.27.3" CACHE STRING "Application version")
set(DHV_APP_IDENTIFIER "com.duskhollow.launcher" CACHE STRING "Reverse-domain application identifier")
set(DHV_ACCOUNT_API_BASE "https://accounts.duskhollow.example" CACHE STRING "Account service base URL")
# The interface's other outside origins: the web site (news feed) and its domain (maintenance detail links).
set(DHV_SITE_ORIGIN "https://duskhollow.example" CACHE STRING "Web site origin (news feed)")
set(DHV_WEB_DOMAIN "duskhollow.example" CACHE STRING "Web site domain that maintenance detail links must lie on")
set(DHV_UPDATE_PUBKEY "" CACHE STRING "minisign public key of the self-update feed (base64 line)")
set(DHV_UMU_RELEASE_HOST "https://github.com" CACHE STRING "Host of the umu-launcher release archive")
set(DHV_UMU_VERSION "1.4.4" CACHE STRING "Pinned umu-launcher release")
set(DHV_UMU_ASSET "umu-launcher-1.4.4-zipapp.tar" CACHE STRING "umu-launcher release asset")
set(DHV_UMU_SHA256 "eb590691841f7fad3fc3ad8fd5db4ccb87849fe7948e62b28ece7a4ee48cc851" CACHE STRING
    "SHA-256 of the umu-launcher release asset")
include(${CMAKE_CURRENT_LIST_DIR}/ca_bundle.cmake)
set(DHV_CONFIG_DIR ${CMAKE_CURRENT_LIST_DIR})

# The outside origins are the only values that differ between launchers of one build tree: each launcher links
# one small generated source that defines them (an object library), and everything else is shared. The shell
# hands them to the interface at run time, so the interface bundle is the same for every launcher.
#   dhv_origins(<target> <account service origin> <web site origin> <web domain>)
function(dhv_origins target account_origin site_origin web_domain)
  # The account client refuses anything but https, or plain http to this machine: say so at configure time.
  if(NOT account_origin MATCHES "^https://[^/?#]+$" AND
     NOT account_origin MATCHES "^http://(127\\.0\\.0\\.1|localhost|\\[::1\\])(:[0-9]+)?$")
    message(FATAL_ERROR "The account service origin ${account_origin} of ${target} must be an https origin "
                        "(or a loopback http origin), without a path (DHV_ACCOUNT_API_BASE)")
  endif()
  set(DHV_ORIGINS_NAME ${target})
  set(DHV_ORIGINS_ACCOUNT ${account_origin})
  set(DHV_ORIGINS_SITE ${site_origin})
  set(DHV_ORIGINS_WEB_DOMAIN ${web_domain})
  # The self-update feed: the account service origin followed by the update path; the placeholders are filled in
  # by the update flow before each request.
  set(DHV_ORIGINS_UPDATE_ENDPOINT
      "${account_origin}/api/launcher/update?target={{target}}&current_version={{current_version}}")
  set(source ${CMAKE_BINARY_DIR}/generated/origins/${target}.cpp)
  configure_file(${DHV_CONFIG_DIR}/origins.cpp.in ${source} @ONLY)
  add_library(${target} OBJECT ${source})
  target_include_directories(${target} PRIVATE ${CMAKE_BINARY_DIR}/generated)
endfunction()
