// Text recognition on a system without the runtime's OCR class (Wine): the engine is refused
// with the activation's error at once. The wait for an asynchronous operation, which every
// recognition goes through, ends on its status and never outlasts its bound.
#include <gtest/gtest.h>

#include <windows.h>
#include <asyncinfo.h>

#include <atomic>

#include "ql_winapi/capture.h"
#include "ql_winapi/ocr.h"
#include "win32/desktop/winrt.h"

namespace {

using namespace ql_winapi;
using namespace std::chrono_literals;

// COM objects end through Release: the interface has no virtual destructor, ours does.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnon-virtual-dtor"
// An operation that reports `ends_as` after `polls` questions about its status.
class FakeOperation : public IAsyncInfo {
 public:
  FakeOperation(int polls, AsyncStatus ends_as, HRESULT code) : polls_(polls), ends_as_(ends_as), code_(code) {}
  virtual ~FakeOperation() = default;
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
    *out = nullptr;
    if (!::IsEqualGUID(iid, win::kIidAsyncInfo) && !::IsEqualGUID(iid, IID_IUnknown)) return E_NOINTERFACE;
    AddRef();
    *out = this;
    return S_OK;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
  ULONG STDMETHODCALLTYPE Release() override {
    const ULONG n = --refs_;
    if (n == 0) delete this;
    return n;
  }
  HRESULT STDMETHODCALLTYPE GetIids(ULONG*, IID**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetRuntimeClassName(HSTRING*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetTrustLevel(TrustLevel*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_Id(UINT32* id) override {
    *id = 1;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_Status(AsyncStatus* status) override {
    *status = polls_-- > 0 ? AsyncStatus::Started : ends_as_;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_ErrorCode(HRESULT* code) override {
    *code = code_;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE Cancel() override {
    ++cancelled;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE Close() override { return S_OK; }
  int cancelled = 0;

 private:
  std::atomic<ULONG> refs_{1};
  int polls_;
  AsyncStatus ends_as_;
  HRESULT code_;
};
#pragma GCC diagnostic pop

TEST(Ocr, WaitEndsOnTheOperationsStatusOrItsBound) {
  struct Case {
    const char* what;
    int polls;
    AsyncStatus ends_as;
    HRESULT code;
    std::uint32_t failure;  // 0: the wait succeeds
    int cancelled;
  };
  const std::vector<Case> cases{
      {"completed after a while", 3, AsyncStatus::Completed, S_OK, 0, 0},
      {"failed", 0, AsyncStatus::Error, E_ACCESSDENIED, 0x80070005u, 0},
      {"cancelled", 1, AsyncStatus::Canceled, S_OK, 0x800704C7u, 0},
      {"never ends", INT_MAX, AsyncStatus::Completed, S_OK, kWaitTimeout, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto* op = new FakeOperation(c.polls, c.ends_as, c.code);
    // An operation that ends does so within a few polls, however late a loaded machine wakes the
    // wait: the bound is met only by the one that never ends.
    auto waited = win::wait_async(op, c.polls == INT_MAX ? 50ms : 30s);
    if (c.failure == 0) {
      EXPECT_TRUE(waited) << waited.error().text();
    } else {
      ASSERT_FALSE(waited);
      EXPECT_EQ(waited.error().hresult, c.failure) << waited.error().text();
    }
    EXPECT_EQ(op->cancelled, c.cancelled);
    op->Release();
  }
}

TEST(Ocr, SystemWithoutTheEngineAnswersItsError) {
  auto engine = create_ocr_engine();
  if (engine) GTEST_SKIP() << "this system has the OCR engine";
  // Wine registers no such runtime class.
  EXPECT_EQ(engine.error().hresult, 0x80040154u) << engine.error().text();
}

}  // namespace
