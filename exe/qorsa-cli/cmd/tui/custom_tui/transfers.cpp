/*
 * Lists downloads and uploads, one list shown at a time below a row of options. Load returns a
 * command that asks the client for both listings and looks up the local size of each upload; its
 * transfersMsg comes back to transfer_model::Update, which fills a ListInput per kind. convertList
 * turns that into items, a TransferModel holds them and ListDelegate draws them. The lists share
 * one spinner, so a single tick animates them together.
 */
#include <time.h>

#include <cctype>

#include <fmt/format.h>

#include "exe/qorsa-cli/cmd/tui/custom_tui/screens.h"
#include "exe/qorsa-cli/cmd/tui/toolkit/text.h"
#include "pkg/file/fsenv/fsenv.h"
#include "pkg/measure/measure.h"
#include "pkg/path/localpath/localpath.h"

namespace qorsa::custom_tui {

using namespace toolkit;

namespace {

// One spinner for every transfer list.
Spinner& SharedSpinner() {
  static Spinner s;
  return s;
}

// Splits the size text after its leading digits and dots to put a space before the unit: "1.50KiB"
// becomes "1.50 KiB".
std::string HumanSize(int64_t bytes) {
  std::string s = flexiblepicker::SizeText(bytes);
  size_t i = 0;
  while (i < s.size() && (std::isdigit(static_cast<unsigned char>(s[i])) || s[i] == '.')) ++i;
  return s.substr(0, i) + " " + s.substr(i);
}

// Draws a transfer as its title, then its error text, then the lines of Misc, each in its own
// style.
class ListDelegate : public modularlist::ItemDelegate {
 public:
  bool ShowDescription = true;
  modularlist::DefaultItemStyles Styles = modularlist::NewDefaultItemStyles();
  Style ErrorStyle = Style().Foreground("#db4d60").PaddingLeft(2);
  Style ErrorStyleSelected = Style()
                                 .SetBorder(NormalBorder(), false, false, false, true)
                                 .BorderForeground(Color::Adaptive("#F793FF", "#AD58B4"))
                                 .Foreground("#db4d60")
                                 .PaddingLeft(1);
  explicit ListDelegate(int height) : height_(height) {}
  int Height() const override { return ShowDescription ? height_ : 1; }
  int Spacing() const override { return 1; }
  Cmd Update(const Msg&, modularlist::Model&) override { return {}; }
  void Render(std::string& out, const modularlist::Model& list, int index, const modularlist::Item& it) const override {
    auto* item = dynamic_cast<const transferItem*>(&it);
    if (!item || list.Width() <= 0) return;
    std::string title = item->Title();
    // Added before the title is cut, so the spinner counts towards the width.
    if (item->Spinner()) title = SharedSpinner().View() + " " + title;
    int textWidth = list.Width() - Styles.NormalTitle.GetPaddingLeft() - Styles.NormalTitle.GetPaddingRight();
    title = Truncate(title, textWidth, "…");
    std::vector<std::string> desc = Lines(item->Description());
    // Leaves one line of the height for the title: with height_ 20, at most 19 description lines
    // stay.
    if (static_cast<int>(desc.size()) > height_ - 1) desc.resize(static_cast<size_t>(std::max(height_ - 1, 0)));
    for (auto& d : desc) d = Truncate(d, textWidth, "…");
    // Rows are dimmed while a filter is being typed and is still empty. Once it has text they turn
    // normal, and no row is drawn as selected until typing ends.
    bool dimmed = list.SettingFilter() && list.FilterValue().empty();
    bool selected = !dimmed && index == list.Index() && !list.SettingFilter();
    const Style& t = dimmed ? Styles.DimmedTitle : selected ? Styles.SelectedTitle : Styles.NormalTitle;
    const Style& d = dimmed ? ErrorStyle : selected ? ErrorStyleSelected : ErrorStyle;
    const Style& m = dimmed ? Styles.DimmedDesc : selected ? Styles.SelectedDesc : Styles.NormalDesc;
    if (!ShowDescription) {
      out += t.Render(title);
      return;
    }
    out += t.Render(title) + "\n" + d.Render(JoinLines(desc)) + "\n";
    for (const auto& line : item->Misc()) out += m.Render(line) + "\n";
  }

 private:
  int height_;
};

}  // namespace

// Adds the milliseconds without trailing zeros: 1050 ms leaves 50, padded to ".050" and trimmed to
// ".05". Whole seconds get no fraction. The trimming loop ends because a remainder above 0 has a
// nonzero digit.
std::string FullLocalTime(int64_t ms) {
  std::string frac;
  if (int64_t f = ms % 1000; f > 0) {
    frac = fmt::format(".{:03}", f);
    while (frac.back() == '0') frac.pop_back();
  }
  return LocalTimeText(ms, "%Y-%m-%d %H:%M:%S") + frac + LocalTimeText(ms, " %z %Z");
}

// A completion time of 0 means the download still runs and shows what remains. A completed one
// with counted errors is left out; one with a critical error shows the command that lists its
// errors in place of a time.
void ListInput::AddDownloadItem(const api::Transfer& t) {
  DownloadList d{LastPathElement(t.local()), t.id(), t.remote(), t.local(), "", HumanSize(t.total().bytes()), true, ""};
  if (t.completedtimems() != 0) {
    if (t.numerrors() > 0) return;
    if (t.has_criticalerror()) {
      d.Time = "qorsa-cli list downloaderrors --downloadid=" + t.id();
      d.Error = t.criticalerror().ShortDebugString();
    } else {
      d.Time = "Finished: " + FullLocalTime(t.completedtimems());
      d.Spinner = false;
    }
  } else {
    d.Time = "Remaining: " + measure::SizeCalc(t.remaining().bytes());
  }
  downloads.push_back(std::move(d));
}

// An upload whose local size could not be read is left out of the list.
void ListInput::AddUploadItem(const api::Transfer& t, std::optional<int64_t> localSize) {
  if (!localSize) return;
  uploads.push_back({LastPathElement(t.local()), t.id(), t.remote(), t.local(),
                     "Finished at: " + FullLocalTime(t.completedtimems()), HumanSize(*localSize), false});
}

// Kind 1 reads only the downloads and kind 2 only the uploads; another kind gives an empty list.
// The lambda is generic because both row types carry the same field names.
std::vector<modularlist::ItemPtr> convertList(const ListInput& in) {
  std::vector<modularlist::ItemPtr> out;
  auto misc = [](const auto& r) {
    return std::vector<std::string>{"ID:\t" + r.Id, "Remote:\t" + r.Origin, "Local:\t" + r.Localpath, r.Time,
                                    "Size:\t" + r.Size};
  };
  if (in.kind == 1) {
    for (const auto& d : in.downloads) out.push_back(std::make_shared<transferItem>(d.Name, d.Error, misc(d), d.Spinner));
  } else if (in.kind == 2) {
    for (const auto& u : in.uploads) out.push_back(std::make_shared<transferItem>(u.Name, "", misc(u), false));
  }
  return out;
}

TransferModel::TransferModel() : list(modularlist::New({}, std::make_shared<ListDelegate>(20), 20, 33)) {
  list.SetShowHelp(false);
  list.Title = "";
}

TransferModel::TransferModel(const ListInput& in)
    : list(modularlist::New(convertList(in), std::make_shared<ListDelegate>(20), 20, 33)) {
  list.Title = in.title;
  list.SetShowHelp(false);
}

Cmd TransferModel::Update(const Msg& msg) {
  if (auto* w = As<WindowSizeMsg>(msg)) {
    // Makes room for the margin in View, two columns on each side and one row above and below: an
    // 80 by 24 window leaves 76 by 22.
    list.SetSize(w->Width - 4, w->Height - 2);
    return {};
  }
  if (auto* t = As<SpinnerTickMsg>(msg)) {
    // Ticks with another id fall through to the list.
    if (t->id == SharedSpinner().ID()) return SharedSpinner().Update(msg);
  }
  if (auto* k = As<KeyMsg>(msg)) {
    if (k->name == "ctrl+c") return Quit();
    if (k->name == "enter" && !list.SettingFilter() && list.SelectedItem()) return Quit();
  }
  return list.Update(msg);
}

std::string TransferModel::View() const { return Style().Margin(1, 2).Render(list.View()); }

transfer_model::transfer_model(Client& client, fsenv::Env& env) : client_(&client), env_(&env) {}

// The command holds the client and env pointers, not the model, so both have to live until it has
// run.
Cmd transfer_model::Load() const {
  return [client = client_, env = env_] {
    transfersMsg m{client->ListDownloads(), client->ListUploads(), {}};
    if (m.uploads) {
      for (const auto& t : *m.uploads) {
        auto st = env->Stat(localpath::FromBytes(t.local()));
        // A failed Stat still adds an entry, because Update pairs uploadSizes with uploads by
        // index.
        m.uploadSizes.push_back(st ? std::optional<int64_t>(st->size) : std::nullopt);
      }
    }
    return Msg(std::move(m));
  };
}

// The lists are those loaded at start (Load); entering the screen only starts the spinner.
Cmd transfer_model::Init() { return SharedSpinner().Tick(); }

// Each listing is handled by itself: one that failed gives a note and leaves its old list in
// place, while the other is still replaced. For keys, menuState tells whether they choose an
// option or work inside the list.
Cmd transfer_model::Update(const Msg& msg) {
  if (auto* t = As<transfersMsg>(msg)) {
    std::vector<Cmd> notes;
    if (t->downloads) {
      ListInput in{1, "Downloads", {}, {}};
      for (const auto& d : *t->downloads) in.AddDownloadItem(d);
      downloadModel = TransferModel(in);
    } else {
      notes.push_back(Notify("Could not list the downloads: " + t->downloads.error().Message()));
    }
    if (t->uploads) {
      ListInput in{2, "Uploads", {}, {}};
      for (size_t i = 0; i < t->uploads->size(); ++i) in.AddUploadItem((*t->uploads)[i], t->uploadSizes[i]);
      uploadModel = TransferModel(in);
    } else {
      notes.push_back(Notify("Could not list the uploads: " + t->uploads.error().Message()));
    }
    return Batch(std::move(notes));
  }
  auto* k = As<KeyMsg>(msg);
  if (k) {
    const std::string& key = k->name;
    if (key == "q") return Quit();
    if (!menuState) {
      if (key == "h" || key == "left") currentItem = std::max(currentItem - 1, 0);
      if (key == "l" || key == "right") currentItem = std::min(currentItem + 1, totalItems);
      if (key == "enter") {
        menuState = true;
        // Returns here so that this enter does not reach TransferModel::Update, where enter on a
        // selected item quits.
        return {};
      }
      if (key == "esc" || key == "backspace") return Deliver(stateMsg{false});
    } else if (key == "esc" || key == "backspace") {
      menuState = false;
    }
  }
  return shown().Update(msg);
}

std::string transfer_model::View() {
  std::vector<std::string> opts;
  for (size_t i = 0; i < transferOptions.size(); ++i) {
    opts.push_back((static_cast<int>(i) == currentItem ? styles_.selectedItem : styles_.unselectedItem)
                       .Render(transferOptions[i]));
  }
  return styles_.itemArea.Render(JoinHorizontal(Center, opts)) + "\n" + shown().View();
}

}  // namespace qorsa::custom_tui
