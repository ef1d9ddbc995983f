// The cloud area clients a sync application calls, all over the process's one connection.
#pragma once

#include <memory>

#include "pkg/network/qftp/clients.h"

namespace qorsa::sync::app {

struct CloudClients {
  // The account's user name.
  std::shared_ptr<qftp::Connection> connection;
  // The sync area's tree: listings, folders, moves, deletions, revisions.
  std::shared_ptr<qftp::FilesClient> files;
  // The collaborative folders.
  std::shared_ptr<qftp::SharingClient> sharing;
  // The remote tree's change stream.
  std::shared_ptr<qftp::PushClient> push;

  CloudClients() = default;
  // The ones of a composition root's clients; the others stay with it.
  CloudClients(const qftp::Clients& all)  // NOLINT: a narrowing of them
      : connection(all.connection), files(all.files), sharing(all.sharing), push(all.push) {}
};

}  // namespace qorsa::sync::app
