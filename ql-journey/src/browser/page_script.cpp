/*
 * Sends commands to a browser page and turns the answers into JSON values or errors. Script runs
 * go through evaluate, call_function_on or insert_text_and_call, which read the answer with
 * script_answer_value, so a thrown exception becomes an error just as a failed command does.
 * Transport errors get the prefix "browser: " and script exceptions "page script: ", which tells
 * the two apart. The press watch functions supply the name and source text of a script to install
 * in a page.
 */
#include "ql_journey/browser/page_script.h"
#include "page_js.h"

namespace ql_journey {

using nlohmann::json;

asio::awaitable<OpResult<json>> page_command(const Page& page, std::string method, json params) {
  auto r = co_await send_cdp_command(page.connection, page.session_id, std::move(method),
                                     std::move(params));
  if (!r) co_return op_error("browser: " + r.error().text());
  co_return std::move(*r);
}

// Sends the commands as one batch and returns the last answer; an error in any of them fails the
// whole call. The list must not be empty, because the result is read with back().
asio::awaitable<OpResult<json>> drawn_page_commands(
    const Page& page, std::vector<std::pair<std::string, json>> commands) {
  // The flag is atomic and is read once per batch. When it is set, bringToFront goes ahead of the
  // caller's commands, so the last answer is still the caller's.
  if (page.state && page.state->opened_page.load())
    commands.insert(commands.begin(), {"Page.bringToFront", json::object()});
  auto results = co_await send_cdp_commands(page.connection, page.session_id, std::move(commands));
  for (auto& r : results)
    if (!r) co_return op_error("browser: " + r.error().text());
  co_return std::move(*results.back());
}

// Prefers the exception's description, then the plain text field, then the word "exception". Just
// the first line is kept, which drops a stack trace: "TypeError: x\r\n at f" gives "TypeError: x".
std::string page_exception_text(const json& details) {
  std::string text = "exception";
  if (details.is_object()) {
    const json* description = nullptr;
    if (auto ex = details.find("exception"); ex != details.end() && ex->is_object()) {
      if (auto d = ex->find("description"); d != ex->end() && d->is_string()) description = &*d;
    }
    if (description) {
      text = description->get<std::string>();
    } else if (auto t = details.find("text"); t != details.end() && t->is_string()) {
      text = t->get<std::string>();
    }
  }
  auto lf = text.find('\n');
  if (lf == std::string::npos) return text;
  text.resize(lf);
  if (!text.empty() && text.back() == '\r') text.pop_back();
  return text;
}

// Exception details are looked for first, so a result sent along with them is ignored. An answer
// without a value, as for an expression that yields undefined, becomes JSON null and not an error.
OpResult<json> script_answer_value(const json& answer) {
  if (answer.is_object()) {
    if (auto details = answer.find("exceptionDetails"); details != answer.end())
      return op_error("page script: " + page_exception_text(*details));
    if (auto result = answer.find("result"); result != answer.end() && result->is_object()) {
      if (auto value = result->find("value"); value != result->end()) return *value;
    }
  }
  return json(nullptr);
}

asio::awaitable<OpResult<json>> evaluate(const Page& page, std::string expression) {
  json params = json::object();
  params["expression"] = std::move(expression);
  // By-value results put the data itself in the "value" field that script_answer_value reads; an
  // object would otherwise come back as a remote handle.
  params["returnByValue"] = true;
  // With this an expression that yields a promise answers with its settled value, and a rejection
  // arrives as exception details.
  params["awaitPromise"] = true;
  auto answer = co_await page_command(page, "Runtime.evaluate", std::move(params));
  if (!answer) co_return std::unexpected(answer.error());
  co_return script_answer_value(*answer);
}

namespace {

// Wraps each argument as {"value": ...}, so arguments reach the function as plain JSON data, in
// the given order: [1, "a"] becomes [{"value":1},{"value":"a"}].
json call_params(std::string object_id, std::string function_declaration, std::vector<json> arguments) {
  json args = json::array();
  for (auto& a : arguments) {
    json item = json::object();
    item["value"] = std::move(a);
    args.push_back(std::move(item));
  }
  json params = json::object();
  params["objectId"] = std::move(object_id);
  params["functionDeclaration"] = std::move(function_declaration);
  params["arguments"] = std::move(args);
  params["returnByValue"] = true;
  params["awaitPromise"] = true;
  return params;
}

}  // namespace

asio::awaitable<OpResult<json>> call_function_on(const Page& page, std::string object_id,
                                                 std::string function_declaration,
                                                 std::vector<json> arguments) {
  auto answer = co_await page_command(page, "Runtime.callFunctionOn",
                                      call_params(std::move(object_id), std::move(function_declaration),
                                                  std::move(arguments)));
  if (!answer) co_return std::unexpected(answer.error());
  co_return script_answer_value(*answer);
}

// Inserts text at the page's current focus, then calls the function, with both commands handed
// over in one batch. The call must stay last, since its answer is the one returned.
asio::awaitable<OpResult<json>> insert_text_and_call(const Page& page, std::string text, std::string object_id,
                                                     std::string function_declaration,
                                                     std::vector<json> arguments) {
  json insert = json::object();
  insert["text"] = std::move(text);
  std::vector<std::pair<std::string, json>> commands;
  commands.emplace_back("Input.insertText", std::move(insert));
  commands.emplace_back("Runtime.callFunctionOn", call_params(std::move(object_id), std::move(function_declaration),
                                                              std::move(arguments)));
  auto answers = co_await send_cdp_commands(page.connection, page.session_id, std::move(commands));
  for (auto& a : answers)
    if (!a) co_return op_error("browser: " + a.error().text());
  co_return script_answer_value(*answers.back());
}

std::string_view press_watch_world() {
  return "ql-journey";
}

std::string_view press_watch_key() {
  return "qlPressWatch";
}

std::string_view press_watch_installer() {
  return page_js::press_watch;
}

// Built once, on first use. The guard keeps a watch that is already present in the same global
// object, so running the script again does not install a second one. The installer text must be a
// function expression, as it is put in parentheses and called at once.
const std::string& press_watch_script() {
  static const std::string script = "if (!globalThis." + std::string(press_watch_key()) +
                                    ") globalThis." + std::string(press_watch_key()) + " = (" +
                                    std::string(press_watch_installer()) + ")(window, false);";
  return script;
}

asio::awaitable<OpResult<std::string>> page_url(const Page& page) {
  auto value = co_await evaluate(page, "location.href");
  if (!value) co_return std::unexpected(value.error());
  if (value->is_string()) co_return value->get<std::string>();
  // A value that is not a string gives an empty URL, not an error.
  co_return std::string();
}

}  // namespace ql_journey
