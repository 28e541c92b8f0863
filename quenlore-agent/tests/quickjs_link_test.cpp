// The embedded script engine links into the program and honours the bounds a run relies on:
// a memory limit and an interrupt handler that stops a script that never ends.
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "quickjs.h"

namespace {

struct Engine {
  JSRuntime* rt = JS_NewRuntime();
  JSContext* ctx = nullptr;
  Engine() {
    JS_SetMemoryLimit(rt, 16 * 1024 * 1024);
    ctx = JS_NewContext(rt);
  }
  ~Engine() {
    JS_FreeContext(ctx);
    JS_FreeRuntime(rt);  // asserts when a value was leaked
  }

  // Evaluates `code`; the result or the thrown exception as text.
  std::string eval(const std::string& code, bool* threw = nullptr) {
    JSValue v = JS_Eval(ctx, code.c_str(), code.size(), "journey.js", JS_EVAL_TYPE_GLOBAL);
    bool exception = JS_IsException(v);
    if (threw) *threw = exception;
    if (exception) {
      JS_FreeValue(ctx, v);
      v = JS_GetException(ctx);
    }
    const char* s = JS_ToCString(ctx, v);
    std::string out = s ? s : "<no text>";
    JS_FreeCString(ctx, s);
    JS_FreeValue(ctx, v);
    return out;
  }
};

TEST(QuickJs, EvaluatesAScript) {
  Engine e;
  bool threw = true;
  EXPECT_EQ(e.eval("[1, 2, 3].map(x => x * 2).join(',') + ' ' + JSON.stringify({a: 'b'})", &threw),
            "2,4,6 {\"a\":\"b\"}");
  EXPECT_FALSE(threw);
  EXPECT_EQ(e.eval("throw new TypeError('nope')", &threw), "TypeError: nope");
  EXPECT_TRUE(threw);
}

TEST(QuickJs, InterruptHandlerStopsAnEndlessLoop) {
  Engine e;
  int calls = 0;
  JS_SetInterruptHandler(
      e.rt, [](JSRuntime*, void* opaque) -> int { return ++*static_cast<int*>(opaque) > 1000 ? 1 : 0; }, &calls);
  bool threw = false;
  std::string what = e.eval("for (;;) {}", &threw);
  EXPECT_TRUE(threw);
  EXPECT_EQ(what, "InternalError: interrupted");
  EXPECT_GT(calls, 1000);
}

TEST(QuickJs, MemoryLimitEndsAGreedyScript) {
  Engine e;
  bool threw = false;
  std::string what = e.eval("let a = []; for (;;) a.push('x'.repeat(1024) + a.length);", &threw);
  EXPECT_TRUE(threw);
  EXPECT_NE(what.find("out of memory"), std::string::npos) << what;
  // The context stays usable after the failure.
  JS_RunGC(e.rt);
  EXPECT_EQ(e.eval("a = null; 1 + 1"), "2");
}

}  // namespace
