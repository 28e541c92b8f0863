#pragma once
// The Windows Runtime interfaces of text recognition that the worker calls, declared from the
// documented ABI: methods in their vtable order, those we never call as placeholders that keep
// the order. The system's headers for the toolchain do not declare them.
#include <windows.h>
#include <hstring.h>
#include <inspectable.h>

// Runtime objects end through Release, never through delete: they have no virtual destructor.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnon-virtual-dtor"

namespace ql_winapi::win::rt {

inline constexpr wchar_t kOcrEngineClass[] = L"Windows.Media.Ocr.OcrEngine";
inline constexpr wchar_t kSoftwareBitmapClass[] = L"Windows.Graphics.Imaging.SoftwareBitmap";
inline constexpr wchar_t kCryptographicBufferClass[] = L"Windows.Security.Cryptography.CryptographicBuffer";

inline constexpr GUID kIidOcrEngineStatics{0x5bffa85a, 0x3384, 0x3540, {0x99, 0x40, 0x69, 0x91, 0x20, 0xd4, 0x28, 0xa8}};
inline constexpr GUID kIidSoftwareBitmapStatics{0xdf0385db, 0x672f, 0x4a9d, {0x80, 0x6e, 0xc2, 0x44, 0x2f, 0x34, 0x3e, 0x86}};
inline constexpr GUID kIidCryptographicBufferStatics{
    0x320b7e22, 0x3cb0, 0x4cdf, {0x86, 0x63, 0x1d, 0x28, 0x91, 0x00, 0x65, 0xeb}};

inline constexpr int kBitmapPixelFormatBgra8 = 87;

// Windows.Foundation.Rect.
struct Rect {
  float x, y, width, height;
};

#define QL_RT_UNUSED(n) virtual HRESULT STDMETHODCALLTYPE unused_##n() = 0

// Windows.Foundation.Collections.IVectorView<T> for a runtime class T.
template <class T>
struct VectorView : IInspectable {
  virtual HRESULT STDMETHODCALLTYPE GetAt(UINT32 index, T** item) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_Size(UINT32* size) = 0;
  QL_RT_UNUSED(IndexOf);
  QL_RT_UNUSED(GetMany);
};

// Windows.Foundation.IAsyncOperation<T> for a runtime class T.
template <class T>
struct AsyncOperation : IInspectable {
  QL_RT_UNUSED(put_Completed);
  QL_RT_UNUSED(get_Completed);
  virtual HRESULT STDMETHODCALLTYPE GetResults(T** result) = 0;
};

struct Buffer : IInspectable {};          // Windows.Storage.Streams.IBuffer
struct SoftwareBitmap : IInspectable {};  // Windows.Graphics.Imaging.ISoftwareBitmap

struct OcrWord : IInspectable {
  virtual HRESULT STDMETHODCALLTYPE get_BoundingRect(Rect* rect) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_Text(HSTRING* text) = 0;
};

struct OcrLine : IInspectable {
  virtual HRESULT STDMETHODCALLTYPE get_Words(VectorView<OcrWord>** words) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_Text(HSTRING* text) = 0;
};

struct OcrResult : IInspectable {
  virtual HRESULT STDMETHODCALLTYPE get_Lines(VectorView<OcrLine>** lines) = 0;
  QL_RT_UNUSED(get_TextAngle);
  QL_RT_UNUSED(get_Text);
};

struct OcrEngine : IInspectable {
  virtual HRESULT STDMETHODCALLTYPE RecognizeAsync(SoftwareBitmap* bitmap, AsyncOperation<OcrResult>** operation) = 0;
  QL_RT_UNUSED(get_RecognizerLanguage);
};

struct OcrEngineStatics : IInspectable {
  virtual HRESULT STDMETHODCALLTYPE get_MaxImageDimension(UINT32* value) = 0;
  QL_RT_UNUSED(get_AvailableRecognizerLanguages);
  QL_RT_UNUSED(IsLanguageSupported);
  QL_RT_UNUSED(TryCreateFromLanguage);
  virtual HRESULT STDMETHODCALLTYPE TryCreateFromUserProfileLanguages(OcrEngine** engine) = 0;
};

struct SoftwareBitmapStatics : IInspectable {
  QL_RT_UNUSED(Copy);
  QL_RT_UNUSED(Convert);
  QL_RT_UNUSED(ConvertWithAlpha);
  virtual HRESULT STDMETHODCALLTYPE CreateCopyFromBuffer(Buffer* source, int format, INT32 width, INT32 height,
                                                         SoftwareBitmap** bitmap) = 0;
};

struct CryptographicBufferStatics : IInspectable {
  QL_RT_UNUSED(Compare);
  QL_RT_UNUSED(GenerateRandom);
  QL_RT_UNUSED(GenerateRandomNumber);
  virtual HRESULT STDMETHODCALLTYPE CreateFromByteArray(UINT32 length, BYTE* bytes, Buffer** buffer) = 0;
};

#undef QL_RT_UNUSED

}  // namespace ql_winapi::win::rt

#pragma GCC diagnostic pop
