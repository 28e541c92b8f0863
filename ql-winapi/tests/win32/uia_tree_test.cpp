// What UI Automation answers is read within bounds, whatever a provider hands back: an
// element that cannot be fetched is left out, a search takes the first 2000 finds, and an
// endless subtree is walked no deeper than the worker reads it. Wine has no UI Automation
// client, so stand-ins of the two interfaces answer here.
#include <gtest/gtest.h>

#include <windows.h>
#include <oleauto.h>

#include <atomic>
#include <climits>
#include <functional>

#include "win32/desktop/uia_tree.h"

namespace {

using namespace ql_winapi;
namespace u = ql_winapi::win::uia;

// COM objects end through Release: the interfaces have no virtual destructor, ours does.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnon-virtual-dtor"
template <class Base>
class Counted : public Base {
 public:
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, void** out) override {
    *out = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
  ULONG STDMETHODCALLTYPE Release() override {
    const ULONG n = --refs_;
    if (n == 0) delete this;
    return n;
  }
  virtual ~Counted() = default;

 private:
  std::atomic<ULONG> refs_{1};
};
#pragma GCC diagnostic pop

std::atomic<int> g_alive{0};

class FakeArray;

// An element whose name is its number and whose children the test chooses.
class FakeElement : public Counted<u::Element> {
 public:
  FakeElement(int number, std::function<FakeArray*()> children) : number_(number), children_(std::move(children)) {
    ++g_alive;
  }
  ~FakeElement() override { --g_alive; }
#define QL_FAKE(name) \
  HRESULT STDMETHODCALLTYPE name() override { return E_NOTIMPL; }
  QL_FAKE(SetFocus)
  QL_FAKE(unused_GetRuntimeId)
  QL_FAKE(unused_FindFirst)
  QL_FAKE(unused_FindFirstBuildCache)
  QL_FAKE(unused_GetCurrentPropertyValueEx)
  QL_FAKE(unused_GetCachedPropertyValueEx)
  QL_FAKE(unused_GetCachedPatternAs)
  QL_FAKE(unused_GetCurrentPattern)
  QL_FAKE(unused_GetCachedPattern)
  QL_FAKE(unused_GetCachedParent)
#undef QL_FAKE
  HRESULT STDMETHODCALLTYPE FindAll(int, u::Condition*, u::ElementArray**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE FindAllBuildCache(int, u::Condition*, u::CacheRequest*, u::ElementArray**) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE BuildUpdatedCache(u::CacheRequest*, u::Element**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetCurrentPropertyValue(u::PropertyId, VARIANT*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetCurrentPatternAs(u::PatternId, REFIID, void**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetCachedPropertyValue(u::PropertyId property, VARIANT* value) override {
    ::VariantInit(value);
    if (property != u::kName) return E_INVALIDARG;
    value->vt = VT_BSTR;
    value->bstrVal = ::SysAllocString(std::to_wstring(number_).c_str());
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetCachedChildren(u::ElementArray** children) override;

 private:
  int number_;
  std::function<FakeArray*()> children_;
};

// `length` elements numbered from 0; those in `broken` cannot be fetched; each has the
// children `grandchildren` makes.
class FakeArray : public Counted<u::ElementArray> {
 public:
  FakeArray(int length, std::vector<int> broken, std::function<FakeArray*()> grandchildren = {})
      : length_(length), broken_(std::move(broken)), grandchildren_(std::move(grandchildren)) {}
  HRESULT STDMETHODCALLTYPE get_Length(int* length) override {
    if (length_ < 0) return E_FAIL;
    *length = length_;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetElement(int index, u::Element** element) override {
    *element = nullptr;
    ++fetched;
    if (std::find(broken_.begin(), broken_.end(), index) != broken_.end()) return E_FAIL;
    *element = new FakeElement(index, grandchildren_);
    return S_OK;
  }
  int fetched = 0;

 private:
  int length_;
  std::vector<int> broken_;
  std::function<FakeArray*()> grandchildren_;
};

HRESULT FakeElement::GetCachedChildren(u::ElementArray** children) {
  *children = children_ ? children_() : nullptr;
  return *children ? S_OK : E_FAIL;
}

std::string name_of(const CachedFacts& f) { return f.name.value_or("?"); }

TEST(UiaTree, SearchTakesTheFirstFindsAndSkipsThoseThatCannotBeFetched) {
  struct Case {
    int length;
    std::vector<int> broken;
    std::size_t kept;
    int fetched;
  };
  const std::vector<Case> cases{
      {5, {1, 3}, 3, 5},
      {100000, {0}, 1999, 2000},  // a huge answer: the first 2000 positions only
      {0, {}, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.length);
    auto* array = new FakeArray(c.length, c.broken);
    {
      auto got = win::elements_of(array, win::kMostFoundPerWindow);
      ASSERT_TRUE(got);
      EXPECT_EQ(got->size(), c.kept);
      EXPECT_EQ(array->fetched, c.fetched);
    }
    array->Release();
    EXPECT_EQ(g_alive, 0);
  }
  auto* unreadable = new FakeArray(-1, {});
  EXPECT_FALSE(win::elements_of(unreadable, win::kMostFoundPerWindow));
  unreadable->Release();
}

TEST(UiaTree, EndlessSubtreeIsCutWhereTheWorkerStopsReading) {
  // Every element has one child, for ever.
  std::function<FakeArray*()> one_more;
  one_more = [&] { return new FakeArray(1, {}, one_more); };
  {
    auto node = win::node_of(win::Com<u::Element>(new FakeElement(7, one_more)));
    int depth = 0;
    const CachedNode* at = &node;
    while (at->children && !at->children->empty()) {
      ASSERT_EQ(at->children->size(), 1u);
      at = &at->children->front();
      ++depth;
    }
    EXPECT_EQ(depth, win::kDeepestSubtreeLevel);
    EXPECT_EQ(name_of(node.self.facts), "7");
    EXPECT_EQ(name_of(at->self.facts), "0");

    win::Com<u::Element> root(new FakeElement(7, one_more));
    auto names = win::names_below(root.get());
    int levels = 0;
    for (const auto* level = &names; !level->empty(); level = &level->front().children) ++levels;
    EXPECT_EQ(levels, win::kDeepestNameLevel);
  }
  EXPECT_EQ(g_alive, 0);

  // Children that cannot be read at all: none, and no failure.
  auto leaf = win::node_of(win::Com<u::Element>(new FakeElement(1, {})));
  EXPECT_FALSE(leaf.children);
}

}  // namespace
