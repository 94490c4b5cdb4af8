// The decoded configuration files of both modes, their checks and their
// one-line text form. Decoding and checking fill in no defaults: the runners
// do that.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/result.h"

namespace cmd {

// A value kept as its JSON5 source text, for a later decoder to read.
struct RawJSON {
  std::string text;
};

// Marks a field whose value the text form hides.
struct Secret {};

// Upload and download rates in bytes per second.
struct linkSpeed {
  std::uint64_t up = 0;
  std::uint64_t down = 0;
};

struct Relay {
  std::string Listen;
  std::string Remote;
  int Timeout = 0;

  base::Error Check() const;
  std::string String() const;

  template <class V>
  void fields(V& v) {
    v("Listen", "listen", Listen);
    v("Remote", "remote", Remote);
    v("Timeout", "timeout", Timeout);
  }
};

struct ListenTimeout {
  std::string Listen;
  int Timeout = 0;

  template <class V>
  void fields(V& v) {
    v("Listen", "listen", Listen);
    v("Timeout", "timeout", Timeout);
  }
};

struct ClientSOCKS5 {
  std::string Listen;
  int Timeout = 0;
  bool DisableUDP = false;
  std::string User;
  std::string Password;

  template <class V>
  void fields(V& v) {
    v("Listen", "listen", Listen);
    v("Timeout", "timeout", Timeout);
    v("DisableUDP", "disable_udp", DisableUDP);
    v("User", "user", User);
    v("Password", "password", Password, Secret{});
  }
};

struct ClientHTTP {
  std::string Listen;
  int Timeout = 0;
  std::string User;
  std::string Password;
  std::string Cert;
  std::string Key;

  template <class V>
  void fields(V& v) {
    v("Listen", "listen", Listen);
    v("Timeout", "timeout", Timeout);
    v("User", "user", User);
    v("Password", "password", Password, Secret{});
    v("Cert", "cert", Cert);
    v("Key", "key", Key);
  }
};

struct ClientTUN {
  std::string Name;
  int Timeout = 0;
  std::uint32_t MTU = 0;
  std::string TCPSendBufferSize;
  std::string TCPReceiveBufferSize;
  bool TCPModerateReceiveBuffer = false;

  template <class V>
  void fields(V& v) {
    v("Name", "name", Name);
    v("Timeout", "timeout", Timeout);
    v("MTU", "mtu", MTU);
    v("TCPSendBufferSize", "tcp_sndbuf", TCPSendBufferSize);
    v("TCPReceiveBufferSize", "tcp_rcvbuf", TCPReceiveBufferSize);
    v("TCPModerateReceiveBuffer", "tcp_autotuning", TCPModerateReceiveBuffer);
  }
};

// The settings both ends have, with the same keys and meaning. Each end's
// record lists them among its own fields in the order of its file format,
// one group at a time.
struct EndpointConfig {
  std::string Protocol;
  std::string Up;
  int UpMbps = 0;
  std::string Down;
  int DownMbps = 0;
  std::string ACL;
  std::string MMDB;
  std::string Obfs;
  std::string ALPN;
  std::uint64_t ReceiveWindowConn = 0;
  bool DisableMTUDiscovery = false;
  std::string Resolver;
  std::string ResolvePreference;

  base::Result<linkSpeed> Speed() const;

 protected:
  template <class V>
  void speedFields(V& v) {
    v("Up", "up", Up);
    v("UpMbps", "up_mbps", UpMbps);
    v("Down", "down", Down);
    v("DownMbps", "down_mbps", DownMbps);
  }
  template <class V>
  void filterFields(V& v) {
    v("ACL", "acl", ACL);
    v("MMDB", "mmdb", MMDB);
    v("Obfs", "obfs", Obfs, Secret{});
  }
  template <class V>
  void resolutionFields(V& v) {
    v("DisableMTUDiscovery", "disable_mtu_discovery", DisableMTUDiscovery);
    v("Resolver", "resolver", Resolver);
    v("ResolvePreference", "resolve_preference", ResolvePreference);
  }
};

struct ClientConfig : EndpointConfig {
  std::string Server;
  int Retry = 0;
  int RetryInterval = 0;
  ClientSOCKS5 SOCKS5;
  ClientHTTP HTTP;
  ClientTUN TUN;
  std::vector<Relay> TCPRelays;
  Relay TCPRelay;
  std::vector<Relay> UDPRelays;
  Relay UDPRelay;
  ListenTimeout TCPTProxy;
  ListenTimeout UDPTProxy;
  ListenTimeout TCPRedirect;
  std::vector<std::uint8_t> Auth;
  std::string AuthString;
  std::string ServerName;
  bool Insecure = false;
  std::string CustomCA;
  std::uint64_t ReceiveWindow = 0;

  // The first failing check's error; logs the deprecation warnings when all
  // checks pass.
  base::Error Check() const;
  // The whole record on one line, secrets shown only as set or not.
  std::string String() const;

  template <class V>
  void fields(V& v) {
    v("Server", "server", Server);
    v("Protocol", "protocol", Protocol);
    speedFields(v);
    v("Retry", "retry", Retry);
    v("RetryInterval", "retry_interval", RetryInterval);
    v("SOCKS5", "socks5", SOCKS5);
    v("HTTP", "http", HTTP);
    v("TUN", "tun", TUN);
    v("TCPRelays", "relay_tcps", TCPRelays);
    v("TCPRelay", "relay_tcp", TCPRelay);
    v("UDPRelays", "relay_udps", UDPRelays);
    v("UDPRelay", "relay_udp", UDPRelay);
    v("TCPTProxy", "tproxy_tcp", TCPTProxy);
    v("UDPTProxy", "tproxy_udp", UDPTProxy);
    v("TCPRedirect", "redirect_tcp", TCPRedirect);
    filterFields(v);
    v("Auth", "auth", Auth, Secret{});
    v("AuthString", "auth_str", AuthString, Secret{});
    v("ALPN", "alpn", ALPN);
    v("ServerName", "server_name", ServerName);
    v("Insecure", "insecure", Insecure);
    v("CustomCA", "ca", CustomCA);
    v("ReceiveWindowConn", "recv_window_conn", ReceiveWindowConn);
    v("ReceiveWindow", "recv_window", ReceiveWindow);
    resolutionFields(v);
  }
};

struct ServerACME {
  std::vector<std::string> Domains;
  std::string Email;
  bool DisableHTTPChallenge = false;
  bool DisableTLSALPNChallenge = false;
  int AltHTTPPort = 0;
  int AltTLSALPNPort = 0;

  template <class V>
  void fields(V& v) {
    v("Domains", "domains", Domains);
    v("Email", "email", Email);
    v("DisableHTTPChallenge", "disable_http", DisableHTTPChallenge);
    v("DisableTLSALPNChallenge", "disable_tlsalpn", DisableTLSALPNChallenge);
    v("AltHTTPPort", "alt_http_port", AltHTTPPort);
    v("AltTLSALPNPort", "alt_tlsalpn_port", AltTLSALPNPort);
  }
};

struct ServerAuth {
  std::string Mode;
  RawJSON Config;  // decoded by the chosen mode

  template <class V>
  void fields(V& v) {
    v("Mode", "mode", Mode);
    v("Config", "config", Config, Secret{});
  }
};

struct ServerSOCKS5Outbound {
  std::string Server;
  std::string User;
  std::string Password;

  template <class V>
  void fields(V& v) {
    v("Server", "server", Server);
    v("User", "user", User);
    v("Password", "password", Password, Secret{});
  }
};

struct ServerBindOutbound {
  std::string Address;
  std::string Device;

  template <class V>
  void fields(V& v) {
    v("Address", "address", Address);
    v("Device", "device", Device);
  }
};

struct ServerConfig : EndpointConfig {
  std::string Listen;
  ServerACME ACME;
  std::string CertFile;
  std::string KeyFile;
  bool DisableUDP = false;
  ServerAuth Auth;
  std::string PrometheusListen;
  std::uint64_t ReceiveWindowClient = 0;
  int MaxConnClient = 0;
  ServerSOCKS5Outbound SOCKS5Outbound;
  ServerBindOutbound BindOutbound;

  base::Error Check() const;
  std::string String() const;

  template <class V>
  void fields(V& v) {
    v("Listen", "listen", Listen);
    v("Protocol", "protocol", Protocol);
    v("ACME", "acme", ACME);
    v("CertFile", "cert", CertFile);
    v("KeyFile", "key", KeyFile);
    speedFields(v);
    v("DisableUDP", "disable_udp", DisableUDP);
    filterFields(v);
    v("Auth", "auth", Auth);
    v("ALPN", "alpn", ALPN);
    v("PrometheusListen", "prometheus_listen", PrometheusListen);
    v("ReceiveWindowConn", "recv_window_conn", ReceiveWindowConn);
    v("ReceiveWindowClient", "recv_window_client", ReceiveWindowClient);
    v("MaxConnClient", "max_conn_client", MaxConnClient);
    resolutionFields(v);
    v("SOCKS5Outbound", "socks5_outbound", SOCKS5Outbound);
    v("BindOutbound", "bind_outbound", BindOutbound);
  }
};

// Bytes per second for a speed text such as "100 Mbps" (binary multiples;
// "b" bits, "B" bytes); 0 when the text is no valid speed.
std::uint64_t stringToBps(std::string_view s);

// Decode the file bytes as JSON5 and check the result.
base::Result<ClientConfig> parseClientConfig(std::string_view bytes);
base::Result<ServerConfig> parseServerConfig(std::string_view bytes);

// What the text form shows for a secret that is set.
inline constexpr std::string_view hiddenText = "<hidden>";

}  // namespace cmd
