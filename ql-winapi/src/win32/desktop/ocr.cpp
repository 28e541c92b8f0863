// Text recognition through the Windows Runtime's OCR engine, over our declarations of its ABI:
// the BGRA pixels go into a runtime buffer, a software bitmap is made of it, and the engine's
// lines and words are read back. A system without the runtime class answers the activation's
// error.
#include "ql_winapi/ocr.h"

#include <windows.h>

#include <climits>

#include "win32/desktop/common.h"
#include "win32/desktop/ocr_runtime.h"
#include "win32/desktop/winrt.h"

namespace ql_winapi {

using namespace win;

namespace {

// What an OcrEngine handle points to. The factory is kept beside the engine because the image size
// limit is asked of the factory, not of the engine.
struct Engine {
  Com<rt::OcrEngineStatics> statics;
  Com<rt::OcrEngine> engine;
};

// The handle's object is untyped, so the cast relies on create_ocr_engine having stored an Engine
// in it. An empty handle must be turned away before this call.
Engine& engine_of(const OcrEngine& e) { return *static_cast<Engine*>(e.object().get()); }

// Wraps an error with the flag false. recognize uses it for its setup steps and also for reading
// the lines back; only a failed wait or a failed fetch of the result sets the flag to true.
std::unexpected<RecognizeError> before(HRESULT hr) { return std::unexpected(RecognizeError{false, win_error(hr)}); }
std::unexpected<RecognizeError> before(WinError error) {
  return std::unexpected(RecognizeError{false, std::move(error)});
}

// A call that succeeds but hands back no object is reported as E_POINTER, so callers can use the
// item without a null test.
template <class T, class Item>
std::expected<Com<Item>, WinError> item_at(T* view, UINT32 index) {
  Com<Item> item;
  if (HRESULT hr = view->GetAt(index, item.put()); FAILED(hr)) return std::unexpected(win_error(hr));
  if (!item) return std::unexpected(win_error(E_POINTER));
  return item;
}

// The text is fetched last, so no early return can come between receiving the string and passing
// it to take_text.
std::expected<OcrWord, WinError> word_of(rt::OcrWord* word) {
  rt::Rect box{};
  if (HRESULT hr = word->get_BoundingRect(&box); FAILED(hr)) return std::unexpected(win_error(hr));
  HSTRING text = nullptr;
  if (HRESULT hr = word->get_Text(&text); FAILED(hr)) return std::unexpected(win_error(hr));
  return OcrWord{take_text(text), box.x, box.y, box.width, box.height};
}

// One unreadable word fails the whole line; a missing word list does not, and gives a line with
// text and no words.
std::expected<OcrLine, WinError> line_of(rt::OcrLine* line) {
  OcrLine out;
  HSTRING text = nullptr;
  if (HRESULT hr = line->get_Text(&text); FAILED(hr)) return std::unexpected(win_error(hr));
  out.text = take_text(text);
  Com<rt::VectorView<rt::OcrWord>> words;
  if (HRESULT hr = line->get_Words(words.put()); FAILED(hr)) return std::unexpected(win_error(hr));
  UINT32 n = 0;
  if (words)
    if (HRESULT hr = words->get_Size(&n); FAILED(hr)) return std::unexpected(win_error(hr));
  for (UINT32 i = 0; i < n; ++i) {
    auto word = item_at<rt::VectorView<rt::OcrWord>, rt::OcrWord>(words.get(), i);
    if (!word) return std::unexpected(word.error());
    auto read = word_of(word->get());
    if (!read) return std::unexpected(read.error());
    out.words.push_back(std::move(*read));
  }
  return out;
}

}  // namespace

// There are three outcomes: an error, an empty optional when the runtime works but offers no
// engine, and a ready engine. Callers must test both layers.
std::expected<std::optional<OcrEngine>, WinError> create_ocr_engine() {
  enter_apartment();
  auto statics = activation_factory<rt::OcrEngineStatics>(rt::kOcrEngineClass, rt::kIidOcrEngineStatics);
  if (!statics) return std::unexpected(statics.error());
  Com<rt::OcrEngine> engine;
  if (HRESULT hr = (*statics)->TryCreateFromUserProfileLanguages(engine.put()); FAILED(hr))
    return std::unexpected(win_error(hr));
  // No language of the account has a recognizer.
  if (!engine) return std::optional<OcrEngine>();
  auto held = std::make_shared<Engine>();
  held->statics = std::move(*statics);
  held->engine = std::move(engine);
  return std::optional<OcrEngine>(OcrEngine(std::move(held)));
}

// The engine must not be empty: unlike recognize, this does not test it before following the
// handle.
std::expected<std::uint32_t, WinError> ocr_max_image_dimension(const OcrEngine& engine) {
  UINT32 value = 0;
  if (HRESULT hr = engine_of(engine).statics->get_MaxImageDimension(&value); FAILED(hr))
    return std::unexpected(win_error(hr));
  return value;
}

// Runs the whole recognition and blocks until it ends. The last parameter has no name and no
// effect here. Any line or word that cannot be read makes the whole call fail, so a returned list
// is complete.
std::expected<std::vector<OcrLine>, RecognizeError> recognize(const OcrEngine& engine, std::span<const std::uint8_t> bgra,
                                                             std::uint32_t width, std::uint32_t height, Rect) {
  // Needed here as well as at creation, because COM is entered per thread and this call may come
  // on another one.
  enter_apartment();
  // The sides are later passed as INT32 and the byte count as UINT32, so these limits keep the
  // casts from changing a value. The size must match exactly: 800 x 600 needs 1,920,000 bytes.
  if (!engine || width == 0 || height == 0 || width > INT_MAX || height > INT_MAX ||
      bgra.size() != static_cast<std::size_t>(width) * height * 4 || bgra.size() > UINT32_MAX)
    return before(E_INVALIDARG);
  auto buffers = activation_factory<rt::CryptographicBufferStatics>(rt::kCryptographicBufferClass,
                                                                     rt::kIidCryptographicBufferStatics);
  if (!buffers) return before(buffers.error());
  Com<rt::Buffer> buffer;
  // The bytes are copied into the buffer; they are never written through.
  if (HRESULT hr = (*buffers)->CreateFromByteArray(static_cast<UINT32>(bgra.size()), const_cast<BYTE*>(bgra.data()),
                                                  buffer.put());
      FAILED(hr))
    return before(hr);
  auto bitmaps = activation_factory<rt::SoftwareBitmapStatics>(rt::kSoftwareBitmapClass, rt::kIidSoftwareBitmapStatics);
  if (!bitmaps) return before(bitmaps.error());
  Com<rt::SoftwareBitmap> bitmap;
  if (HRESULT hr = (*bitmaps)->CreateCopyFromBuffer(buffer.get(), rt::kBitmapPixelFormatBgra8, static_cast<INT32>(width),
                                                   static_cast<INT32>(height), bitmap.put());
      FAILED(hr))
    return before(hr);
  Com<rt::AsyncOperation<rt::OcrResult>> operation;
  if (HRESULT hr = engine_of(engine).engine->RecognizeAsync(bitmap.get(), operation.put()); FAILED(hr)) return before(hr);
  if (!operation) return before(E_POINTER);
  // GetResults is only valid once the operation has completed, so the wait has to come first.
  if (auto waited = wait_async(operation.get()); !waited)
    return std::unexpected(RecognizeError{true, std::move(waited.error())});
  Com<rt::OcrResult> result;
  // Success without a result object is treated as a failure too, since the next step calls through
  // it.
  if (HRESULT hr = operation->GetResults(result.put()); FAILED(hr) || !result)
    return std::unexpected(RecognizeError{true, win_error(FAILED(hr) ? hr : E_POINTER)});

  std::vector<OcrLine> out;
  Com<rt::VectorView<rt::OcrLine>> lines;
  if (HRESULT hr = result->get_Lines(lines.put()); FAILED(hr)) return before(hr);
  UINT32 n = 0;
  // With no list n stays 0 and the call succeeds with an empty vector, the same answer as for an
  // image without text.
  if (lines)
    if (HRESULT hr = lines->get_Size(&n); FAILED(hr)) return before(hr);
  for (UINT32 i = 0; i < n; ++i) {
    auto line = item_at<rt::VectorView<rt::OcrLine>, rt::OcrLine>(lines.get(), i);
    if (!line) return before(line.error());
    auto read = line_of(line->get());
    if (!read) return before(read.error());
    out.push_back(std::move(*read));
  }
  return out;
}

}  // namespace ql_winapi
