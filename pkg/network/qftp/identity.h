// Who the client says it is to the cloud service and its collectors: the running program's
// version and edition, this device's name and the customer's brand group. One per process, made
// by its composition root and handed to every client that names itself.
#pragma once

#include <mutex>
#include <string>
#include <string_view>

#include "net/qorsa/openapi/customer/customer.v2.pb.h"

namespace qorsa::qftp {

class Identity {
 public:
  Identity(std::string appVersion, bool desktop) : appVersion_(std::move(appVersion)), desktop_(desktop) {}

  const std::string& AppVersion() const { return appVersion_; }
  bool IsDesktopApp() const { return desktop_; }
  // The name the requests carry; empty: none.
  void SetDeviceName(std::string name);
  std::string DeviceName() const;
  // "<brand>/<version> (<cli|desktop>; <os> <release>; amd64; <channel>)", built at first use
  // from the endpoints then current.
  std::string UserAgent() const;
  // Adds the customer's brand group (folded to ASCII) as a seventh field; none changes nothing.
  void SetCustomer(const net::qorsa::openapi::customer::v2::Customer* customer);

 private:
  std::string baseFields() const;

  const std::string appVersion_;
  const bool desktop_;
  mutable std::mutex mu_;
  std::string deviceName_;
  mutable std::string userAgent_;
};

// The channel word of the update repository address.
std::string Channel(std::string_view updateRepository);

}  // namespace qorsa::qftp
