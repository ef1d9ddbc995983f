/*
 * Tests the error store against an in-memory file system holding one folder and one file, and the
 * error constructors and the grouping without a store. The fixture's rule reader recognises
 * FakeNameError, so Add can be driven down its name branch without the path filter, while errors
 * of other types land in the list. Results are read back through Get, Find and HasErrors.
 */
#include "sync/errors/errors.h"

#include <gtest/gtest.h>

#include "pkg/file/fsenv/memenv/memenv.h"

namespace qorsa::syncerrors {
namespace errors_test {
namespace {

Path P(const std::string& s) { return relativepath::FromText(s); }

// A name error of the test's own, standing in for the path filter's.
class FakeNameError final : public errors::Node {
 public:
  explicit FakeNameError(NameRuleError e) : rule(std::move(e)) {}
  NameRuleError rule;
  std::string Message() const override { return "name rule broken at " + rule.path.String(); }
};

// index and character keep their default of 0, which is why the illegal-character message checked
// below says index 0 although the colon in "/a:b" is at 2.
errors::Error NameErr(NameRuleError::Kind kind, const std::string& path, const std::string& detail = "x") {
  return errors::Error(std::make_shared<FakeNameError>(NameRuleError{.kind = kind, .path = P(path), .detail = detail}));
}

class ErrorStoreTest : public ::testing::Test {
 protected:
  // These two items decide later outcomes: "/dir" is a folder for isFolder, "/file" is not, and
  // the other paths used by the tests count as gone. The calls return an error value, so false
  // means success.
  void SetUp() override {
    ASSERT_FALSE(fsenv::MakeDirAll(env_, root_.Join("dir")));
    ASSERT_FALSE(fsenv::WriteFile(env_, root_.Join("file"), "x"));
  }

  memenv::MemEnv env_;
  localpath::LPath root_ = localpath::NewFromAbsolute("/sync");
  // store_ keeps a reference to env_, so env_ has to be declared first: members are built in order
  // of declaration and destroyed in reverse. The null log exercises the constructor's substitute
  // tracer.
  ErrorStore store_{Dependencies{.env = env_,
                                 .syncRoot = root_,
                                 .log = nullptr,
                                 .nameRules = [](const errors::Error& e) -> std::optional<NameRuleError> {
                                   // As searches the chain, so the "/con" error below is
                                   // recognised beneath its Wrap label.
                                   if (auto* n = errors::As<FakeNameError>(e)) return n->rule;
                                   return std::nullopt;
                                 }}};
};

TEST_F(ErrorStoreTest, AddSortsNameErrorsFromOthers) {
  using K = NameRuleError::Kind;
  store_.Add(NameErr(K::TrailingCharacter, "/dir", " "), false);
  store_.Add(NameErr(K::Dos83Name, "/file", "PROGRA~1"), true);
  store_.Add(errors::Wrap(NameErr(K::IllegalPath, "/con", "con"), "filter"), false);
  store_.Add(NameErr(K::IllegalCharacter, "/a:b", ":"), false);
  store_.Add(errors::New("socket closed"), false);
  store_.Add(errors::New("socket closed"), false);

  std::vector<Record> got = store_.Get();
  // Four name errors under four paths, plus two equal unhandled ones that are not merged.
  ASSERT_EQ(got.size(), 6u);
  std::map<std::string, Record> byPath;
  // The two unhandled records share the empty path and fall together in this map, so they are
  // checked by their position in got.
  for (const Record& r : got) byPath[r.path()] = r;
  EXPECT_EQ(byPath["/dir"].code(), ::qerror::InvalidTrailingCharacter);
  EXPECT_TRUE(byPath["/dir"].folder());
  EXPECT_EQ(byPath["/dir"].message(), "invalid trailing character in path:[/dir] character:[ ]");
  EXPECT_EQ(byPath["/file"].code(), ::qerror::InvalidDos83Path);
  EXPECT_FALSE(byPath["/file"].folder());
  EXPECT_EQ(byPath["/file"].info(0), "PROGRA~1");
  EXPECT_EQ(byPath["/con"].message(), "illegal path /con. contains invalid name [name:con]");
  EXPECT_EQ(byPath["/a:b"].message(), "illegal character in path /a:b, at index 0 [':']");
  // The unhandled ones come last, each as it arrived.
  EXPECT_EQ(got[4].code(), ::qerror::Unknown);
  EXPECT_EQ(got[4].path(), "");
  EXPECT_EQ(got[4].message(), "socket closed");
  EXPECT_EQ(got[5].message(), "socket closed");
  EXPECT_TRUE(store_.HasErrors());
  store_.ClearAll();
  EXPECT_FALSE(store_.HasErrors());
  EXPECT_TRUE(store_.Get().empty());
}

// A name that is not UTF-8 is an error of its path whose texts stay valid UTF-8, as the local API
// needs them; like the other local name errors it goes once the item is gone.
TEST_F(ErrorStoreTest, ANameThatIsNotUTF8IsAPathErrorWithValidTexts) {
  // The characters '/', 'b', 'a' and 'd' take offsets 0 to 3, so the first invalid byte is at 4.
  // The second escape ends before the 'n', which is no hex digit.
  const std::string bad = "/bad\xff\xfename";
  store_.Add(errors::Error(std::make_shared<FakeNameError>(NameRuleError{
                 .kind = NameRuleError::Kind::InvalidEncoding, .path = P(bad), .detail = "\\xff", .index = 4})),
             false);
  // Found under the raw bytes: the store's key is the original path, while the record carries the
  // escaped one.
  NonBlockingErrorRef found = store_.Find(P(bad));
  ASSERT_TRUE(found);
  const Record& r = found->Proto();
  EXPECT_EQ(r.code(), ::qerror::IllegalCharacter);
  EXPECT_EQ(r.path(), "/bad\\xff\\xfename");
  EXPECT_EQ(r.message(), "the name in path /bad\\xff\\xfename is not valid UTF-8 (at index 4): rename it to sync it");
  ASSERT_EQ(r.info_size(), 1);
  EXPECT_EQ(r.info(0), "\\xff");
  EXPECT_EQ(GroupLabel(r.code()), kInvalidFilename);
  // Nothing was created at this path in env_, so the existence test answers no and the entry,
  // local and with code IllegalCharacter, is dropped.
  store_.ValidateChildErrors(P("/"));
  EXPECT_FALSE(store_.Find(P(bad))) << "the error of an item that is not there stayed";
}

TEST_F(ErrorStoreTest, ReportReplacesAndCallsTheMissingFileCallbackEachTime) {
  std::vector<std::pair<std::string, std::string>> calls;
  store_.AddMissingFileCallback([&](const std::string& sum, const std::string& path) { calls.emplace_back(sum, path); });
  // Builds the record by hand so that the error carries both the code that triggers the callback
  // and a checksum; each call makes a new object.
  auto missing = [] {
    Record r;
    r.set_code(::qerror::ServerCouldNotFindFile);
    r.set_path("/gone");
    r.set_message("not found");
    return std::make_shared<NonBlockingError>(P("/gone"), r, std::string(32, 'a'));
  };
  store_.Report(missing());
  store_.Report(missing());
  store_.Report(NewNotEnoughSpaceError(P("/gone"), "", 2048));
  // Two reports of the missing file make two calls although they share a path; the third report
  // has another code, makes no call and takes over the entry.
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0], (std::pair<std::string, std::string>{std::string(32, 'a'), "/gone"}));
  auto got = store_.Get();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].code(), ::qerror::NotEnoughDiskSpace);
  EXPECT_EQ(got[0].message(), "Could not download file.(2.00KiB) Not enough space on local harddrive");
}

TEST_F(ErrorStoreTest, ValidateDropsOnlyLocalNameErrorsOfGoneItems) {
  using K = NameRuleError::Kind;
  store_.Add(NameErr(K::IllegalCharacter, "/gone:1", ":"), false);   // local, gone: dropped
  store_.Add(NameErr(K::IllegalCharacter, "/gone:2", ":"), true);    // remote: stays
  store_.Add(NameErr(K::TrailingCharacter, "/file", " "), false);    // still there: stays
  store_.Report(NewNotEnoughSpaceError(P("/gone3"), "", 1));         // another code: stays
  store_.Report(NewNonBlocking(P("/up"), ::qerror::PermissionDenied, "denied"));  // gone: dropped
  // The root covers all five paths, so here code, origin and existence alone decide what stays.
  store_.ValidateChildErrors(relativepath::Root());
  std::set<std::string> left;
  for (const Record& r : store_.Get()) left.insert(r.path());
  EXPECT_EQ(left, (std::set<std::string>{"/gone:2", "/file", "/gone3"}));

  // Below another path only.
  store_.Add(NameErr(K::IllegalCharacter, "/dir/gone:4", ":"), false);
  store_.Add(NameErr(K::IllegalCharacter, "/other:5", ":"), false);
  // "/other:5" is as local and as gone as "/dir/gone:4"; it stays because it does not lie below
  // "/dir".
  store_.ValidateChildErrors(P("/dir"));
  left.clear();
  for (const Record& r : store_.Get()) left.insert(r.path());
  EXPECT_TRUE(left.count("/other:5"));
  EXPECT_FALSE(left.count("/dir/gone:4"));
}

TEST_F(ErrorStoreTest, ClearAndClearChildren) {
  // "/ab" starts with the same text as "/a" but is no child of it: a plain prefix comparison would
  // clear it too.
  for (const char* p : {"/a", "/a/b", "/a/b/c", "/ab"}) store_.Report(NewNonBlocking(P(p), ::qerror::Unknown, p));
  store_.ClearChildren(P("/a"));
  std::set<std::string> left;
  for (const Record& r : store_.Get()) left.insert(r.path());
  EXPECT_EQ(left, (std::set<std::string>{"/a", "/ab"}));
  ASSERT_TRUE(store_.Find(P("/a")));
  EXPECT_EQ(store_.Find(P("/a"))->Path().String(), "/a");
  EXPECT_FALSE(store_.Find(P("/a/b")));
  store_.Clear(P("/a"));
  EXPECT_FALSE(store_.Find(P("/a")));
  ASSERT_EQ(store_.Get().size(), 1u);
  EXPECT_EQ(store_.Get()[0].path(), "/ab");
}

TEST(SyncErrors, BlockingErrorBeneathLabels) {
  errors::Error b = NewBlockingError(::qerror::RootDeleted, "the sync root has been deleted");
  const BlockingError* found = IsBlockingError(errors::Wrap(errors::Wrap(b, "sync.round"), "realtime"));
  ASSERT_TRUE(found);
  EXPECT_EQ(found->Code(), ::qerror::RootDeleted);
  EXPECT_EQ(found->Error(), "the sync root has been deleted");
  // An empty error and one without a blocking cause both give null, so a caller can test the
  // result directly.
  EXPECT_FALSE(IsBlockingError(errors::Error()));
  EXPECT_FALSE(IsBlockingError(errors::New("plain")));
  // A blocking error that is only the inner error of another message is no longer the cause.
  EXPECT_FALSE(IsBlockingError(errors::WithInner("other", b)));
}

TEST(SyncErrors, GroupByLabel) {
  EXPECT_TRUE(Group({}).empty());
  struct Case {
    SyncFileErrorCode code;
    std::string_view label;
  } cases[] = {{::qerror::ServerCouldNotFindFile, kCouldNotDownload}, {::qerror::IllegalPathComponent, kInvalidFilename},
               {::qerror::IllegalCharacter, kInvalidFilename},      {::qerror::InvalidTrailingCharacter, kInvalidFilename},
               {::qerror::InvalidDos83Path, kInvalidFolderName},    {::qerror::PermissionDenied, kCouldNotUpload},
               {::qerror::NotEnoughDiskSpace, kNotEnoughSpace},     {::qerror::StorageHardwareError, kStorageHardwareError},
               {::qerror::NotEnoughQorsaSpace, kUnknownError},      {::qerror::Unknown, kUnknownError}};
  std::vector<Record> records;
  for (const Case& c : cases) {
    EXPECT_EQ(GroupLabel(c.code), c.label) << c.code;
    Record r;
    r.set_code(c.code);
    // The size is taken before the push, so each path is the record's index: the three
    // invalid-filename codes sit at 1, 2 and 3, which the order check below relies on.
    r.set_path("/" + std::to_string(records.size()));
    records.push_back(r);
  }
  auto groups = Group(records);
  // Ten records fall into seven labels: three share the filename label and two the unknown one,
  // NotEnoughQorsaSpace having no case in GroupLabel.
  EXPECT_EQ(groups.size(), 7u);
  ASSERT_EQ(groups[std::string(kInvalidFilename)].size(), 3u);
  EXPECT_EQ(groups[std::string(kInvalidFilename)][0].path(), "/1");  // input order
  EXPECT_EQ(groups[std::string(kInvalidFilename)][2].path(), "/3");
  EXPECT_EQ(groups[std::string(kUnknownError)].size(), 2u);
}

TEST(SyncErrors, HostPathAndNotExist) {
  auto e = NewInvalidPathOnHostError(P("/a\tb"), U'\t');
  EXPECT_EQ(e->Proto().code(), ::qerror::InvalidPathOnHostError);
  EXPECT_EQ(e->Error(), kHostPathText);
  EXPECT_EQ(e->Proto().info(0), "\t");
  // NotExistError takes its text from the errno error and hands that error on through Unwrap,
  // which is how Is finds ErrNotExist beneath it.
  errors::Error gone = errors::Error(std::make_shared<NotExistError>(P("/x"), errors::Errno(ENOENT)));
  EXPECT_EQ(gone.Message(), "no such file or directory");
  EXPECT_TRUE(errors::Is(gone, errors::ErrNotExist()));
}

}  // namespace
}  // namespace errors_test
}  // namespace qorsa::syncerrors
