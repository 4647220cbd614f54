#pragma once
// The stack's headers. Debian's lwipopts.h declares the core-lock functions without C
// linkage; including it first inside extern "C" gives them the linkage the library has.
extern "C" {
#include <lwip/opt.h>
}
#include <lwip/ip.h>
#include <lwip/ip_addr.h>
#include <lwip/netif.h>
#include <lwip/pbuf.h>
#include <lwip/tcp.h>
#include <lwip/tcpip.h>
#include <lwip/udp.h>
