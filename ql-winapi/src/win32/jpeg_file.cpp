// JPEG through the Windows Imaging Component, in memory.
#include "jpeg_file.h"

#include <windows.h>
#include <objidl.h>
#include <wincodec.h>

#include <algorithm>
#include <cstring>

namespace ql_winapi::detail {

namespace {

// Owns one COM reference and releases it at the end of its scope. Copying is off, because two
// owners would release the same reference twice.
template <class T>
struct Com {
  T* p = nullptr;
  Com() = default;
  Com(const Com&) = delete;
  Com& operator=(const Com&) = delete;
  ~Com() {
    if (p) p->Release();
  }
  // For calls that fill in a new pointer. It must still be empty: a pointer already held would be
  // overwritten without a release.
  T** put() { return &p; }
  T* operator->() const { return p; }
};

// COM for this thread for the length of one encoding; a thread already in an apartment keeps it.
struct ComScope {
  HRESULT hr = ::CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  ComScope() = default;
  ComScope(const ComScope&) = delete;
  ComScope& operator=(const ComScope&) = delete;
  ~ComScope() {
    // S_FALSE, for a thread already initialized in this mode, counts as success and needs its own
    // uninitialize. A failed call must not be balanced, or it would undo someone else's.
    if (SUCCEEDED(hr)) ::CoUninitialize();
  }
};

std::string message_of(HRESULT hr) {
  wchar_t* text = nullptr;
  // The system allocates the text, hence the cast of the pointer's address and the LocalFree at
  // the end. An unknown code gives 0 and an empty message.
  const DWORD n = ::FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                   nullptr, static_cast<DWORD>(hr), 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::string out;
  if (n > 0) {
    // The first conversion only measures, the second writes. The length is given, so no terminator
    // is counted.
    const int len = ::WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(n), nullptr, 0, nullptr, nullptr);
    out.resize(static_cast<std::size_t>(len));
    ::WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(n), out.data(), len, nullptr, nullptr);
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  }
  ::LocalFree(text);
  return out;
}

std::unexpected<WinError> failed(HRESULT hr) {
  return std::unexpected(WinError{static_cast<std::uint32_t>(hr), message_of(hr)});
}

}  // namespace

std::expected<std::vector<std::uint8_t>, WinError> jpeg_file(std::span<const std::uint8_t> bgrx, std::uint32_t width,
                                                             std::uint32_t height, float quality) {
  // Comes before every COM pointer below, so it is destroyed after them, on early returns too.
  ComScope com;
  // RPC_E_CHANGED_MODE means that the thread is already in an apartment of the other kind; COM is
  // usable there, so encoding goes on.
  if (FAILED(com.hr) && com.hr != RPC_E_CHANGED_MODE) return failed(com.hr);
  Com<IWICImagingFactory> factory;
  HRESULT hr = ::CoCreateInstance(CLSID_WICImagingFactory, nullptr, CLSCTX_INPROC_SERVER, IID_IWICImagingFactory,
                                  reinterpret_cast<void**>(factory.put()));
  if (FAILED(hr)) return failed(hr);
  Com<IStream> stream;
  // TRUE ties the memory block to the stream: it is freed with the stream's last reference.
  if (hr = ::CreateStreamOnHGlobal(nullptr, TRUE, stream.put()); FAILED(hr)) return failed(hr);
  Com<IWICBitmapEncoder> encoder;
  if (hr = factory->CreateEncoder(GUID_ContainerFormatJpeg, nullptr, encoder.put()); FAILED(hr)) return failed(hr);
  if (hr = encoder->Initialize(stream.p, WICBitmapEncoderNoCache); FAILED(hr)) return failed(hr);
  Com<IWICBitmapFrameEncode> frame;
  Com<IPropertyBag2> options;
  // The options bag comes with the new frame and takes effect only through the frame's Initialize,
  // so the quality is written in between.
  if (hr = encoder->CreateNewFrame(frame.put(), options.put()); FAILED(hr)) return failed(hr);
  PROPBAG2 name{};
  name.pstrName = const_cast<wchar_t*>(L"ImageQuality");
  VARIANT value;
  ::VariantInit(&value);
  value.vt = VT_R4;
  // Keeps the quality in the range used here: 0 becomes 0.01 and 1.5 becomes 1.
  value.fltVal = std::clamp(quality, 0.01f, 1.0f);
  if (hr = options->Write(1, &name, &value); FAILED(hr)) return failed(hr);
  if (hr = frame->Initialize(options.p); FAILED(hr)) return failed(hr);
  if (hr = frame->SetSize(width, height); FAILED(hr)) return failed(hr);
  if (hr = frame->SetResolution(96.0, 96.0); FAILED(hr)) return failed(hr);
  // Four bytes a pixel with the last one ignored, which fits the BGRX input.
  WICPixelFormatGUID format = GUID_WICPixelFormat32bppBGR;
  // Works both ways: the encoder overwrites the format with the nearest one it supports, and the
  // comparison below finds out whether it did.
  if (hr = frame->SetPixelFormat(&format); FAILED(hr)) return failed(hr);
  const bool converted = !::IsEqualGUID(format, GUID_WICPixelFormat32bppBGR);
  // Bytes in one row without padding: a width of 100 gives 400.
  const UINT stride = width * 4;
  if (!converted) {
    hr = frame->WritePixels(height, stride, static_cast<UINT>(bgrx.size()), const_cast<BYTE*>(bgrx.data()));
  } else {
    // The encoder wants another layout (24-bit BGR): the system converts the pixels.
    Com<IWICBitmap> bitmap;
    hr = factory->CreateBitmapFromMemory(width, height, GUID_WICPixelFormat32bppBGR, stride,
                                         static_cast<UINT>(bgrx.size()), const_cast<BYTE*>(bgrx.data()), bitmap.put());
    if (FAILED(hr)) return failed(hr);
    Com<IWICFormatConverter> converter;
    if (hr = factory->CreateFormatConverter(converter.put()); FAILED(hr)) return failed(hr);
    // The target is the format the encoder answered, so the frame receives just what it agreed to.
    hr = converter->Initialize(bitmap.p, format, WICBitmapDitherTypeNone, nullptr, 0.0, WICBitmapPaletteTypeCustom);
    if (FAILED(hr)) return failed(hr);
    // Pulls the pixels through the converter during this call, so the bitmap and converter may go
    // at the end of the block.
    hr = frame->WriteSource(converter.p, nullptr);
  }
  if (FAILED(hr)) return failed(hr);
  // The frame is committed before the encoder, which then finishes the file; only after both does
  // the stream hold a whole JPEG.
  if (hr = frame->Commit(); FAILED(hr)) return failed(hr);
  if (hr = encoder->Commit(); FAILED(hr)) return failed(hr);
  // The stream knows how many bytes were written; the memory block itself may be larger.
  STATSTG stat{};
  if (hr = stream->Stat(&stat, STATFLAG_NONAME); FAILED(hr)) return failed(hr);
  HGLOBAL memory = nullptr;
  // The handle still belongs to the stream and must not be freed here.
  if (hr = ::GetHGlobalFromStream(stream.p, &memory); FAILED(hr)) return failed(hr);
  const auto size = static_cast<std::size_t>(stat.cbSize.QuadPart);
  const auto* bytes = static_cast<const std::uint8_t*>(::GlobalLock(memory));
  if (!bytes && size > 0) return failed(HRESULT_FROM_WIN32(::GetLastError()));
  // A copy, because the block goes away with the stream when this function returns.
  std::vector<std::uint8_t> out(bytes, bytes + size);
  ::GlobalUnlock(memory);
  return out;
}

}  // namespace ql_winapi::detail
