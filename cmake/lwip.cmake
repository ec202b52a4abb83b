# lwIP 2.1.3 built by the project: Debian's source release (fetched by
# scripts/fetch_lwip.sh), our patches and our lwipopts.h, as one static
# library. Only the stack interface links it.
set(VESPRA_LWIP_TARBALL "" CACHE FILEPATH "lwIP source release (lwip_2.1.3+dfsg1.orig.tar.xz)")
set(VESPRA_LWIP_SHA256 0a8276d09fc4e97bbba2f953d74af2388fc2195ea156be9d7589e297a68fde24)
if(NOT VESPRA_LWIP_TARBALL)
  file(GLOB found ${PROJECT_SOURCE_DIR}/.deps/lwip/lwip_2.1.3*.orig.tar.xz)
  if(NOT found)
    message(FATAL_ERROR "lwIP source release missing: run scripts/fetch_lwip.sh (scripts/setup.sh does)")
  endif()
  list(GET found 0 VESPRA_LWIP_TARBALL)
endif()
file(SHA256 ${VESPRA_LWIP_TARBALL} got)
if(NOT got STREQUAL VESPRA_LWIP_SHA256)
  message(FATAL_ERROR "lwIP source release ${VESPRA_LWIP_TARBALL} has SHA-256 ${got}, expected ${VESPRA_LWIP_SHA256}")
endif()

set(port ${PROJECT_SOURCE_DIR}/src/vpn/lwip_port)
file(GLOB patches ${port}/patches/*.patch)
set(lwip_dir ${CMAKE_BINARY_DIR}/lwip-2.1.3)
# Unpack again whenever the release or a patch changes.
set(stamp_input "${got}")
foreach(p ${patches})
  file(SHA256 ${p} h)
  string(APPEND stamp_input ";${h}")
endforeach()
string(SHA256 stamp "${stamp_input}")
if(NOT EXISTS ${lwip_dir}/.stamp-${stamp})
  execute_process(COMMAND bash ${PROJECT_SOURCE_DIR}/scripts/prepare_lwip.sh ${VESPRA_LWIP_TARBALL} ${port}/patches
                          ${lwip_dir} RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "could not unpack and patch lwIP")
  endif()
  file(TOUCH ${lwip_dir}/.stamp-${stamp})
endif()
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${VESPRA_LWIP_TARBALL} ${patches})

set(core ${lwip_dir}/src/core)
set(VESPRA_LWIP_SOURCES
  ${core}/init.c ${core}/def.c ${core}/dns.c ${core}/inet_chksum.c ${core}/ip.c ${core}/mem.c ${core}/memp.c
  ${core}/netif.c ${core}/pbuf.c ${core}/tcp.c ${core}/tcp_in.c ${core}/tcp_out.c ${core}/timeouts.c ${core}/udp.c
  ${core}/ipv4/icmp.c ${core}/ipv4/ip4.c ${core}/ipv4/ip4_addr.c ${core}/ipv4/ip4_frag.c
  ${core}/ipv6/icmp6.c ${core}/ipv6/inet6.c ${core}/ipv6/ip6.c ${core}/ipv6/ip6_addr.c ${core}/ipv6/ip6_frag.c
  ${core}/ipv6/nd6.c
  # The sender's loss recovery: our file, called from the patched TCP code.
  ${port}/tcp_sack.c)
set(VESPRA_LWIP_INCLUDES ${port} ${lwip_dir}/src/include)

# One build of lwIP as a static library (the tests also make an instrumented one).
function(vespra_lwip_library name)
  add_library(${name} STATIC ${VESPRA_LWIP_SOURCES})
  target_include_directories(${name} SYSTEM PUBLIC ${VESPRA_LWIP_INCLUDES})
  target_compile_options(${name} PRIVATE -w)
  set_target_properties(${name} PROPERTIES POSITION_INDEPENDENT_CODE ON)
endfunction()
vespra_lwip_library(vespra_lwip)
