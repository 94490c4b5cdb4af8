/*
 * Opens a MaxMind DB file by memory mapping and answers country-code lookups for single addresses.
 * open fills a zeroed Db holder, passes it to the private constructor and returns a shared const
 * Reader, whose destructor closes the mapping. countryISOCode turns a Boost address into a
 * sockaddr for the library lookup, then reads the country/iso_code path from the matching record.
 */
#include "geoip/reader.h"

#include <maxminddb.h>
#include <netinet/in.h>

#include <cerrno>
#include <cstring>

namespace geoip {

// Keeps the library's MMDB_s behind the forward-declared Db, so the header needs no maxminddb
// include.
struct Reader::Db {
  MMDB_s mmdb{};
};

Reader::Reader(std::unique_ptr<Db> db) : db_(std::move(db)) {}

// open builds a Reader only after MMDB_open succeeded, so the handle closed here is always an open
// one.
Reader::~Reader() { MMDB_close(&db_->mmdb); }

base::Result<std::shared_ptr<const Reader>> Reader::open(const std::string& path) {
  auto db = std::make_unique<Db>();
  // errno is cleared first so that a nonzero value after a file or I/O failure belongs to this
  // open and is reported as a system error; otherwise the library's own message is used.
  errno = 0;
  int status = MMDB_open(path.c_str(), MMDB_MODE_MMAP, &db->mmdb);
  if (status != MMDB_SUCCESS) {
    if (status == MMDB_FILE_OPEN_ERROR || status == MMDB_IO_ERROR) {
      if (errno != 0)
        return base::Error::FromCode(std::error_code(errno, std::generic_category())).wrap("open " + path);
    }
    return base::Error::Format("open {}: {}", path, MMDB_strerror(status));
  }
  return std::shared_ptr<const Reader>(new Reader(std::move(db)));
}

base::Result<std::string> Reader::countryISOCode(const boost::asio::ip::address& ip) const {
  sockaddr_storage ss{};
  if (ip.is_v4() || ip.to_v6().is_v4_mapped()) {
    auto v4 = ip.is_v4() ? ip.to_v4() : boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, ip.to_v6());
    auto* sin = reinterpret_cast<sockaddr_in*>(&ss);
    sin->sin_family = AF_INET;
    auto b = v4.to_bytes();
    std::memcpy(&sin->sin_addr, b.data(), b.size());
  } else {
    auto* sin6 = reinterpret_cast<sockaddr_in6*>(&ss);
    sin6->sin6_family = AF_INET6;
    auto b = ip.to_v6().to_bytes();
    std::memcpy(&sin6->sin6_addr, b.data(), b.size());
  }
  int mmdbErr = MMDB_SUCCESS;
  MMDB_lookup_result_s res = MMDB_lookup_sockaddr(&db_->mmdb, reinterpret_cast<const sockaddr*>(&ss), &mmdbErr);
  if (mmdbErr != MMDB_SUCCESS) return base::Error::New(MMDB_strerror(mmdbErr));
  if (!res.found_entry) return std::string();
  MMDB_entry_data_s data{};
  int status = MMDB_get_value(&res.entry, &data, "country", "iso_code", nullptr);
  // A record without a country/iso_code path gives an empty code, not an error; any other lookup
  // failure is an error.
  if (status == MMDB_LOOKUP_PATH_DOES_NOT_MATCH_DATA_ERROR) return std::string();
  if (status != MMDB_SUCCESS) return base::Error::New(MMDB_strerror(status));
  if (!data.has_data || data.type != MMDB_DATA_TYPE_UTF8_STRING) return std::string();
  // utf8_string is not NUL-terminated, so the length comes from data_size.
  return std::string(data.utf8_string, data.data_size);
}

}  // namespace geoip
