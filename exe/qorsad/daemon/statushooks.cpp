/*
 * Turns a status record into the message for the web hooks: a plain-text summary first, then
 * coloured attachments for sync and for the backups. The renderer picks colours and groups through
 * small predicates, while the two text builders word the attachment fields. Nothing is kept
 * between calls: the content comes from the status passed in, and times are shown in the process's
 * local zone.
 */
#include "exe/qorsad/daemon/statushooks.h"

#include <time.h>

#include <vector>

#include <fmt/core.h>

#include "pkg/measure/measure.h"

namespace qorsa::daemon {

namespace {

constexpr const char* kRed = "#ff0000";
constexpr const char* kAmber = "#ffb33a";
constexpr const char* kGreen = "#36a64f";

// "Tue Mar 5 14:07:09" in the local zone; names in English whatever the locale.
std::string LocalWeekdayTime(int64_t unixMS) {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // Division truncates toward zero, so a negative time with a remainder is moved down by one to
  // land on the earlier second: -1500 gives -1 - 1 = -2. A positive 1735117384500 just drops its
  // half second.
  time_t secs = static_cast<time_t>(unixMS / 1000 - (unixMS % 1000 < 0 ? 1 : 0));
  struct tm tm {};
  // localtime_r returns null when the year does not fit; the caller then gets an empty string and
  // still prints the words around it.
  if (localtime_r(&secs, &tm) == nullptr) return "";
  return fmt::format("{} {} {} {:02}:{:02}:{:02}", kDays[tm.tm_wday % 7], kMonths[tm.tm_mon % 12], tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec);
}

std::string FilesAndSize(const common::Count& c) {
  return fmt::format("{} files / {}", c.files(), measure::SizeCalc(c.bytes()));
}

// Both the attachment colour and the "Updating now" line ask this function, so the two cannot
// disagree.
bool Updating(const status::Sync& s) {
  return s.syncstate() == status::Evaluating || s.syncstate() == status::Working;
}

// One erroneous file is enough to fail, but error folders count only while nothing is uploading:
// with 1 file uploading and 1 error folder the backup is not failing and lands in the transferring
// group.
bool Failing(const status::Backup& b) {
  return !b.exists() || b.errors().files() >= 1 || (b.uploading().files() == 0 && b.errorfolders_size() > 0);
}

bool Transferring(const status::Backup& b) {
  return b.exists() && b.errors().files() == 0 && b.uploading().files() >= 1;
}

}  // namespace

hook::Message renderStatusForHooks(const status::Status& st) {
  const auto& user = st.user();
  const auto& account = user.accountinfo();
  std::string summary = fmt::format("Hostname: {}\nAccount: {}\n", user.hostname(), user.email());
  // A capacity of -1 means no limit and must not reach SizeCalc as a number of bytes.
  if (account.capacity() == -1) {
    summary += fmt::format("Usage: {} / ( Unlimited )", measure::SizeCalc(account.usage()));
  } else {
    summary += fmt::format("Usage: {} / {} ", measure::SizeCalc(account.usage()), measure::SizeCalc(account.capacity()));
  }
  if (st.state().paused()) {
    // A pause without an end has no time to show.
    summary += st.state().resumeatms() == 0 ? std::string("\n*Paused*")
                                            : fmt::format("\n*Paused until {}*", LocalWeekdayTime(st.state().resumeatms()));
  }

  hook::Message m;
  m.Username = std::string(hook::SenderName);
  m.Text = summary;
  m.AppendSection(hook::TextObject{hook::TextType::PlainText, summary}, {});
  m.AppendDivider();

  const auto& sync = st.sync();
  if (sync.enabled()) {
    // The blocking error gets its own red attachment ahead of the sync one and has no say in the
    // colour chosen below.
    if (sync.has_blockingerror()) {
      m.AppendAttachment(kRed, {hook::AttachmentField{"Blocking sync error", sync.blockingerror().message(), false}});
    }
    // Non-blocking errors win over activity. The list's size decides, so codes that syncHookText
    // leaves uncounted also turn the attachment red.
    const char* color = sync.nonblockingerrors_size() > 0 ? kRed : Updating(sync) ? kAmber : kGreen;
    m.AppendAttachment(color, {hook::AttachmentField{"Sync", syncHookText(sync), false}});
  }

  if (st.backup().has_enabled()) {
    // A backup goes into exactly one group and keeps its place relative to the others there;
    // failing is asked first.
    std::vector<hook::AttachmentField> failing, transferring, done;
    for (const status::Backup& b : st.backup().enabled().backups()) {
      hook::AttachmentField field{b.path(), backupHookText(b), false};
      if (Failing(b)) {
        failing.push_back(std::move(field));
      } else if (Transferring(b)) {
        transferring.push_back(std::move(field));
      } else {
        done.push_back(std::move(field));
      }
    }
    if (!failing.empty()) m.AppendAttachment(kRed, std::move(failing));
    if (!transferring.empty()) m.AppendAttachment(kAmber, std::move(transferring));
    if (!done.empty()) m.AppendAttachment(kGreen, std::move(done));
  }
  return m;
}

std::string syncHookText(const status::Sync& s) {
  std::string text = FilesAndSize(s.count());
  if (Updating(s)) text += "\n_Updating now_";
  if (s.lastupdatems() != 0) text += "\nLast updated: " + LocalWeekdayTime(s.lastupdatems());
  int downloads = 0, uploads = 0;
  for (const auto& e : s.nonblockingerrors()) {
    // Only these codes are counted as failed transfers; others add no line to the text.
    switch (e.code()) {
      case qerror::ServerCouldNotFindFile:
        ++downloads;
        break;
      case qerror::IllegalPathComponent:
      case qerror::IllegalCharacter:
      case qerror::InvalidTrailingCharacter:
      case qerror::PermissionDenied:
        ++uploads;
        break;
      default:
        break;
    }
  }
  if (downloads == 1) {
    text += "\n_*1 file couldn't be downloaded*_";
  } else if (downloads > 1) {
    text += fmt::format("\n_*{} files couldn't be downloaded*_", downloads);
  }
  if (uploads == 1) {
    text += "\n_*1 file couldn't be uploaded*_";
  } else if (uploads > 1) {
    text += fmt::format("\n_*{} files couldn't be uploaded*_", uploads);
  }
  return text;
}

std::string backupHookText(const status::Backup& b) {
  if (!b.exists()) return "Not mounted";
  if (!b.errortext().empty()) return b.errortext() + "\n";
  // Running uploads are reported before error folders and erroneous files, so a backup with 2
  // files uploading and 1 error folder reads as transferring.
  if (b.uploading().files() >= 1) {
    return fmt::format("{}\n_Transferring {}_", FilesAndSize(b.count()), FilesAndSize(b.uploading()));
  }
  // Folders come before files here: with 1 erroneous file and 2 error folders, only the folders
  // are named.
  if (b.errorfolders_size() > 0) {
    std::string text = FilesAndSize(b.count()) + "\n_*But the following folders could not be backed up:*_\n";
    for (const auto& f : b.errorfolders()) text += fmt::format(" -- {} => {}\n", f.path(), f.message());
    return text;
  }
  if (b.errors().files() == 0) return FilesAndSize(b.count()) + "\nUp to date";
  return fmt::format("{} backed up\n_*{} could not be backed up*_", FilesAndSize(b.count()), FilesAndSize(b.errors()));
}

}  // namespace qorsa::daemon
