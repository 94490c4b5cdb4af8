// A GeoIP2/GeoLite2 country database in the MaxMind DB format. The file is
// mapped read-only, so one reader serves lookups from any number of threads.
#pragma once

#include <boost/asio/ip/address.hpp>

#include <memory>
#include <string>

#include "base/result.h"

namespace geoip {

class Reader {
 public:
  // Fails on a file that cannot be read or is not a valid database.
  static base::Result<std::shared_ptr<const Reader>> open(const std::string& path);

  ~Reader();
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  // The ISO code of the "country" entry of the record for ip; "" when the
  // database does not know the address or its record has no country.
  // IPv4-mapped IPv6 addresses are looked up as IPv4.
  base::Result<std::string> countryISOCode(const boost::asio::ip::address& ip) const;

 private:
  struct Db;
  explicit Reader(std::unique_ptr<Db> db);
  std::unique_ptr<Db> db_;
};

}  // namespace geoip
