#include "ql_journey/script/prelude.h"

namespace ql_journey {

// The built-ins it uses are captured up front so that a script replacing JSON, String or
// Error cannot change what reaches the runner. Every argument travels through
// JSON.stringify: a number that is not finite arrives as null.
const std::string_view kPrelude = R"JS((function (host) {
  'use strict';
  var ErrorCtor = Error, toStr = String, toNum = Number;
  var stringify = JSON.stringify, parse = JSON.parse;
  var freeze = Object.freeze, define = Object.defineProperty, create = Object.create;
  var maxDepth = 1000, tooDeep = freeze(create(null));

  // JSON.stringify with the nesting bounded: the engine's own stringify recurses natively
  // without a stack check, so a deeper value must be refused before it gets that far. The
  // replacer sees each holder as `this`; the holders on the way down form `path`.
  function encode(v) {
    var path = create(null), n = 0;
    return stringify(v, function (key, value) {
      if (n === 0) path[n++] = this;
      while (path[n - 1] !== this) {
        if (--n === 0) throw tooDeep;
      }
      if (typeof value === 'object' && value !== null) {
        if (n > maxDepth) throw tooDeep;
        path[n++] = value;
      }
      return value;
    });
  }
  function tooDeepError(name) {
    return new ErrorCtor(name + ': a value nested deeper than ' + maxDepth + ' levels cannot be passed');
  }
  function call(op, args) {
    var text;
    try { text = encode(args); } catch (e) { throw e === tooDeep ? tooDeepError('app.' + op) : e; }
    var stack = new ErrorCtor().stack;
    stack = stack === undefined ? '' : toStr(stack);
    var answer = parse(host(op, text, stack));
    if (answer.err !== undefined) throw new ErrorCtor(answer.err);
    return answer.ok;
  }
  function fmt(v) {
    if (typeof v === 'string') return v;
    if (v === undefined) return 'undefined';
    var text;
    try { text = encode(v); } catch (e) { if (e === tooDeep) throw e; return toStr(v); }
    return text === undefined ? toStr(v) : text;
  }
  function out() {
    var text = '';
    try {
      for (var i = 0; i < arguments.length; i++) text += (i === 0 ? '' : ' ') + fmt(arguments[i]);
    } catch (e) {
      throw e === tooDeep ? tooDeepError('print') : e;
    }
    call('print', [text]);
  }
  function opt(v) { return v === undefined ? null : v; }
  function val(v) {
    if (typeof v === 'object' && v !== null && typeof v.secret === 'string') return { secret: v.secret };
    if (v === undefined || v === null) return '';
    return toStr(v);
  }
  function textOrNull(v) { return v === undefined ? null : toStr(v); }

  var app = freeze({
    step: function (name) { call('step', [toStr(name)]); },
    find: function (sel) { return call('find', [opt(sel)]); },
    waitFor: function (sel, opts) { return call('waitFor', [opt(sel), opt(opts)]); },
    click: function (sel, opts) { call('click', [opt(sel), opt(opts)]); },
    fill: function (sel, value) { call('fill', [opt(sel), val(value)]); },
    clear: function (sel) { call('clear', [opt(sel)]); },
    press: function (key) { call('press', [toStr(key)]); },
    typeText: function (text) { call('typeText', [val(text)]); },
    readText: function (sel) { return call('readText', [opt(sel)]); },
    drag: function (from, to) { call('drag', [opt(from), opt(to)]); },
    clickAt: function (x, y) { call('clickAt', [toNum(x), toNum(y)]); },
    assert: function (cond, message) { if (!cond) call('assert', [textOrNull(message)]); },
    snapshot: function () { return call('snapshot', []); },
    screenshot: function (label) { call('screenshot', [textOrNull(label)]); },
    wait: function (ms) { call('wait', [toNum(ms)]); },
    navigate: function (url) { call('navigate', [toStr(url)]); },
    secret: function (name) {
      var n = toStr(name);
      call('secret', [n]);
      return freeze({ secret: n });
    }
  });
  var console = freeze({ log: out });
  define(globalThis, 'app', { value: app, writable: false, configurable: false, enumerable: true });
  define(globalThis, 'print', { value: out, writable: false, configurable: false, enumerable: true });
  define(globalThis, 'console', { value: console, writable: false, configurable: false, enumerable: true });
})(__ql);
delete globalThis.__ql;
)JS";

}  // namespace ql_journey
