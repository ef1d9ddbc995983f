/*
 * Turns the JSON text of a tree dump, or of one folder record, into folder records straight from
 * parser events, without building a JSON document first. A key picks the slot for the value after
 * it, the value is stored by that slot, and the stack of open containers decides what comes next.
 * Finished files move into the open folder and finished folders into the result list. A callback
 * that returns false stops the parse, with the reason kept in the reader. Input the quick parser
 * is unsure of is read again from the start by the nlohmann parser.
 */
#include "sync/model/dumpreader.h"

#include <optional>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "pkg/encode/saxjson/saxjson.h"
#include "pkg/strings/strings.h"

namespace qorsa::model::json {

using strings::EqualFoldASCII;

namespace dump {
// Where the next value goes.
enum class Slot {
  Document, Skip, TopFolders, FolderRecord, Generation, PathField, FilesList, NamesList, AttrsMap,
  FileRecord, Mod, Cre, Size, Filename, Checksum, RemoteName, SubfolderName, AttrValue,
};
// The kind of an open object or list, as kept on the stack. Slot says what the next value is, Ctx
// what it sits in.
enum class Ctx { Root, Folders, Folder, Files, File, Names, Attrs };
}  // namespace dump
using dump::Ctx;
using dump::Slot;

class DumpReader final : public nlohmann::json_sax<nlohmann::json> {
 public:
  DumpReader() = default;
  // Reads one folder record as the whole document.
  explicit DumpReader(Slot start) : slot_(start) {}
  // Finished folders with their keys, in document order. It is a plain list, so a key that occurs
  // twice gives two entries.
  std::vector<std::pair<std::string, FolderRef>> read;
  // Set before a callback returns false, so the caller can tell a refused value from a parse that
  // merely failed.
  Error err;

  bool null() override { return Scalar(Kind::Null); }
  bool boolean(bool) override { return Scalar(Kind::Bool); }
  // The number and string callbacks park the value in i_, u_ or text_ and pass its Kind to Scalar,
  // which reads only the member that belongs to that Kind.
  bool number_integer(number_integer_t v) override {
    i_ = v;
    return Scalar(Kind::Int);
  }
  bool number_unsigned(number_unsigned_t v) override {
    u_ = v;
    return Scalar(Kind::Uint);
  }
  // Keeps the number as written, so that an error shows 1.50 and not a rounded form.
  bool number_float(number_float_t, const string_t& text) override {
    text_ = text;
    return Scalar(Kind::Float);
  }
  bool string(string_t& s) override {
    text_ = std::move(s);
    return Scalar(Kind::String);
  }
  // JSON text has no binary values. Passing one on as Bool makes it fail in each slot but Skip.
  bool binary(binary_t&) override { return Scalar(Kind::Bool); }

  bool start_object(std::size_t) override {
    // Inside a skipped value only the depth is tracked. For an unknown key with the value
    // {"y":[1]}, skip_ goes 1, 2, 1, 0.
    if (skip_) return ++skip_, true;
    switch (slot_) {
      case Slot::Document: return Push(Ctx::Root);
      case Slot::TopFolders: return Push(Ctx::Folders);
      case Slot::FolderRecord:
        folder_ = NewDecodedFolder();
        return Push(Ctx::Folder);
      case Slot::AttrsMap: return Push(Ctx::Attrs);
      case Slot::FileRecord:
        file_ = NewFile();
        // A record without a modified or created time ends up with the Unix epoch, the same as one
        // where they are null.
        file_->Mod = Time::FromUnixMilli(0);
        file_->SetCre(Time::FromUnixMilli(0));
        return Push(Ctx::File);
      case Slot::Skip: return skip_ = 1, true;
      default: return Fail("object");
    }
  }

  // Field names match without regard to ASCII case, so "Files" and "files" are the same field.
  // Unknown fields are skipped, which lets dumps carry fields this reader does not know. Keys of
  // folders and attributes are data and are kept as they stand.
  bool key(string_t& k) override {
    if (skip_) return true;
    switch (stack_.back()) {
      case Ctx::Root: slot_ = EqualFoldASCII(k, "Folders") ? Slot::TopFolders : Slot::Skip; break;
      case Ctx::Folders:
        folderKey_ = std::move(k);
        slot_ = Slot::FolderRecord;
        break;
      case Ctx::Folder:
        slot_ = EqualFoldASCII(k, "generation") ? Slot::Generation
                : EqualFoldASCII(k, "path")     ? Slot::PathField
                : EqualFoldASCII(k, "files")    ? Slot::FilesList
                : EqualFoldASCII(k, "folders")  ? Slot::NamesList
                : EqualFoldASCII(k, "attrs")    ? Slot::AttrsMap
                                                : Slot::Skip;
        break;
      case Ctx::File:
        slot_ = EqualFoldASCII(k, "modified")      ? Slot::Mod
                : EqualFoldASCII(k, "created")     ? Slot::Cre
                : EqualFoldASCII(k, "size")        ? Slot::Size
                : EqualFoldASCII(k, "filename")    ? Slot::Filename
                : EqualFoldASCII(k, "checksum")    ? Slot::Checksum
                : EqualFoldASCII(k, "remote-name") ? Slot::RemoteName
                                                   : Slot::Skip;
        break;
      case Ctx::Attrs:
        attrKey_ = std::move(k);
        slot_ = Slot::AttrValue;
        break;
      default: break;
    }
    return true;
  }

  bool end_object() override {
    if (skip_) return EndSkip();
    Ctx done = stack_.back();
    stack_.pop_back();
    if (done == Ctx::Folder) {
      // Runs once the whole record is read, since the fields may come in any order.
      folder_->NormaliseNames();
      read.emplace_back(std::move(folderKey_), std::move(folder_));
    } else if (done == Ctx::File) {
      // A remote name equal to the file name is stored as empty. This has to wait for the end of
      // the record, because remote-name may come before filename.
      if (file_->RemoteName() == file_->Name) file_->SetRemoteName("");
      folder_->files_.push_back(std::move(file_));
    }
    return After();
  }

  bool start_array(std::size_t) override {
    if (skip_) return ++skip_, true;
    switch (slot_) {
      case Slot::FilesList:
        // A list starts empty, so when a record repeats the key, the last list wins. The null flag
        // keeps [] apart from null.
        folder_->files_.clear();
        folder_->filesNull_ = false;
        // List elements have no key to set the slot, so it is set here and Push is told to leave
        // it alone.
        slot_ = Slot::FileRecord;
        return Push(Ctx::Files, false);
      case Slot::NamesList:
        folder_->folders_.clear();
        folder_->foldersNull_ = false;
        slot_ = Slot::SubfolderName;
        return Push(Ctx::Names, false);
      case Slot::Skip: return skip_ = 1, true;
      default: return Fail("array");
    }
  }

  bool end_array() override {
    if (skip_) return EndSkip();
    stack_.pop_back();
    return After();
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
    // An error already set by a callback names the real cause and is kept.
    if (!err) err = errors::New(e.what());
    return false;
  }

 private:
  enum class Kind { Null, Bool, Int, Uint, Float, String };

  bool Push(Ctx c, bool resetSlot = true) {
    stack_.push_back(c);
    if (resetSlot) slot_ = Slot::Skip;
    return true;
  }

  // The slot after a finished value: the next element of an enclosing list, or nothing until
  // the next key.
  bool After() {
    if (stack_.empty()) return true;
    slot_ = stack_.back() == Ctx::Files ? Slot::FileRecord
            : stack_.back() == Ctx::Names ? Slot::SubfolderName
                                          : Slot::Skip;
    return true;
  }

  bool EndSkip() {
    // Only the end of the outermost skipped container brings the reader back to storing values.
    if (--skip_ == 0) return After();
    return true;
  }

  // Keeps the first error. The target name comes from slot_, so this must run before After moves
  // the slot on: a string as a size gives "json: cannot unmarshal string into File.size".
  bool Fail(std::string_view got, std::string_view what = {}) {
    if (!err) err = errors::Errorf("json: cannot unmarshal {} into {}", got, what.empty() ? Target() : what);
    return false;
  }

  std::string Target() const {
    switch (slot_) {
      case Slot::Document: return "model.Tree";
      case Slot::TopFolders: return "Tree.Folders";
      case Slot::FolderRecord: return "model.Folder";
      case Slot::Generation: return "Folder.generation";
      case Slot::PathField: return "Folder.path";
      case Slot::FilesList: return "Folder.files";
      case Slot::NamesList: return "Folder.folders";
      case Slot::AttrsMap: return "Folder.attrs";
      case Slot::FileRecord: return "model.File";
      case Slot::Mod: return "File.modified";
      case Slot::Cre: return "File.created";
      case Slot::Size: return "File.size";
      case Slot::Filename: return "File.filename";
      case Slot::Checksum: return "File.checksum";
      case Slot::RemoteName: return "File.remote-name";
      case Slot::SubfolderName: return "Folder.folders";
      case Slot::AttrValue: return "Folder.attrs";
      default: return "value";
    }
  }

  static const char* Name(Kind k) {
    switch (k) {
      case Kind::Null: return "null";
      case Kind::Bool: return "bool";
      case Kind::String: return "string";
      default: return "number";
    }
  }

  // The value as a signed 64-bit number (null as 0), or a failure.
  bool Int(std::int64_t& out, Kind k) {
    switch (k) {
      case Kind::Null: out = 0; return true;
      case Kind::Int: out = i_; return true;
      case Kind::Uint:
        // Larger values would turn negative in the cast, so 9223372036854775807 is accepted and
        // 9223372036854775808 fails.
        if (u_ <= static_cast<std::uint64_t>(INT64_MAX)) {
          out = static_cast<std::int64_t>(u_);
          return true;
        }
        return Fail(fmt::format("number {}", u_));
      // Floating-point numbers fail even when they are whole, such as 1.0.
      case Kind::Float: return Fail("number " + text_);
      default: return Fail(Name(k));
    }
  }

  // A null leaves out as it was unless nullClears is set. Otherwise the string is moved out of
  // text_, so it can be taken only once for each value.
  bool Text(std::string& out, Kind k, bool nullClears = false) {
    if (k == Kind::Null) {
      if (nullClears) out.clear();
      return true;
    }
    if (k != Kind::String) return Fail(Name(k));
    out = std::move(text_);
    return true;
  }

  // Stores a value that is not an object or list, by the current slot, then lets After choose the
  // next slot. Failures return before that step.
  bool Scalar(Kind k) {
    if (skip_) return true;
    bool ok = true;
    switch (slot_) {
      case Slot::Skip: break;
      case Slot::Document: return Fail(Name(k));
      case Slot::TopFolders:
      case Slot::AttrsMap:
        if (k != Kind::Null) return Fail(Name(k));
        // A null after an earlier attrs object in the same record empties the map again, whereas a
        // second attrs object adds to it.
        if (slot_ == Slot::AttrsMap && !folder_->Attributes().empty()) folder_->MutableAttributes().clear();
        break;
      case Slot::FolderRecord:
        // Null records are refused here, so a caller never gets a null folder in the result.
        if (k == Kind::Null) {
          err = errors::New("json: folder " + folderKey_ + " of the tree is null");
          return false;
        }
        return Fail(Name(k));
      case Slot::FileRecord:
        if (k == Kind::Null) {
          err = errors::New("json: a file of folder " + folder_->Path.String() + " is null");
          return false;
        }
        return Fail(Name(k));
      case Slot::Generation:
        // Generation takes the full unsigned 64-bit range, unlike the fields read through Int.
        // Negative numbers fail, and null leaves the value as it was.
        if (k == Kind::Null) break;
        if (k == Kind::Uint) folder_->Generation = u_;
        else if (k == Kind::Int && i_ >= 0) folder_->Generation = static_cast<std::uint64_t>(i_);
        else return Fail(k == Kind::Int || k == Kind::Float ? "number" : Name(k));
        break;
      case Slot::PathField:
        if (k == Kind::Null) break;
        if (k != Kind::String) return Fail(Name(k));
        folder_->Path = *relativepath::Path::FromJSON(nlohmann::json(std::move(text_)));
        break;
      case Slot::FilesList:
        if (k != Kind::Null) return Fail(Name(k));
        folder_->files_.clear();
        folder_->filesNull_ = true;
        break;
      case Slot::NamesList:
        if (k != Kind::Null) return Fail(Name(k));
        folder_->folders_.clear();
        folder_->foldersNull_ = true;
        break;
      case Slot::Mod:
      case Slot::Cre: {
        std::int64_t ms = 0;
        if (!Int(ms, k)) return false;
        if (slot_ == Slot::Mod) file_->Mod = Time::FromUnixMilli(ms);
        else file_->SetCre(Time::FromUnixMilli(ms));
        break;
      }
      case Slot::Size: {
        // Int would turn null into 0; for the size, null keeps what the record already has.
        if (k == Kind::Null) break;
        ok = Int(file_->Size, k);
        break;
      }
      case Slot::Filename: ok = Text(file_->Name, k); break;
      case Slot::Checksum: {
        std::string sum;
        if (!Text(sum, k)) return false;
        // Null leaves the checksum untouched, while an empty string is passed on.
        if (k != Kind::Null) file_->SetChecksum(sum);
        break;
      }
      case Slot::RemoteName: {
        std::string name;
        if (!Text(name, k)) return false;
        file_->SetRemoteName(name);
        break;
      }
      case Slot::SubfolderName: {
        // A null element is added as an empty name.
        std::string name;
        if (!Text(name, k)) return false;
        folder_->folders_.push_back(std::move(name));
        break;
      }
      case Slot::AttrValue: {
        std::string value;
        if (!Text(value, k)) return false;
        // The key is copied and a repeated key replaces the earlier value. A null value is stored
        // as an empty string.
        folder_->MutableAttributes()[attrKey_] = std::move(value);
        break;
      }
    }
    if (!ok) return false;
    return After();
  }

  // Open containers that are being read, outermost first; skipped ones are counted in skip_
  // instead.
  std::vector<Ctx> stack_;
  Slot slot_ = Slot::Document;
  int skip_ = 0;
  std::string folderKey_, attrKey_, text_;
  std::int64_t i_ = 0;
  std::uint64_t u_ = 0;
  // The records being filled. They are moved away when their object ends, and the next object
  // start makes new ones.
  FolderRef folder_;
  FileRef file_;
};

namespace {

// The quick reader first; what it leaves goes to nlohmann's, read again with a fresh reader.
template <class... Args>
bool Read(std::string_view bytes, std::optional<DumpReader>& r, Args... args) {
  // The arguments are passed by copy, because the reader may have to be built twice.
  r.emplace(args...);
  switch (saxjson::Parse(bytes, *r)) {
    case saxjson::Outcome::Done: return true;
    // A callback refused a value, so reading again would not help; the reason is in the reader's
    // err.
    case saxjson::Outcome::Stopped: return false;
    case saxjson::Outcome::Unsure: break;
  }
  // The first attempt may have stored some folders already, and going on with that reader would
  // list them twice. The last argument below makes any text after the document an error.
  r.emplace(args...);
  return nlohmann::json::sax_parse(bytes, &*r, nlohmann::json::input_format_t::json, true);
}

}  // namespace

Result<std::vector<std::pair<std::string, FolderRef>>> ReadTreeDump(std::string_view bytes) {
  std::optional<DumpReader> reader;
  bool ok = Read(bytes, reader);
  DumpReader& r = *reader;
  // A parse can fail without a callback having set err, so a general message stands in. An object
  // without folders is no failure and gives an empty list.
  if (!ok || r.err) return errors::Fail(r.err ? r.err : errors::New("json: invalid tree dump"));
  return std::move(r.read);
}

Result<FolderRef> ReadFolderRecord(std::string_view bytes) {
  std::optional<DumpReader> reader;
  bool ok = Read(bytes, reader, Slot::FolderRecord);
  DumpReader& r = *reader;
  // Taking the front below needs a finished record, so its presence is checked as well as the
  // parse result. Its key is empty, as no map encloses it, and is dropped.
  if (!ok || r.err || r.read.size() != 1) {
    return errors::Fail(r.err ? r.err : errors::New("json: invalid folder record"));
  }
  return std::move(r.read.front().second);
}

}  // namespace qorsa::model::json
