/*
 * Lets C++ code call UI Automation straight through its COM vtables. An Automation object turns a
 * window handle into an Element and makes the conditions and cache requests that searches take.
 * Searches fill an ElementArray, and its elements give out properties as VARIANTs or a pattern
 * interface that acts on the control. A CacheRequest has to be filled before it is passed to a
 * search, because the cached getters read just what it asked for. A call finds its method by
 * position alone, so moving, dropping or retyping a declaration makes later calls land in the
 * wrong function without a compile error.
 */
#pragma once
// The UI Automation client interfaces the worker calls, declared from the documented
// interface: methods in their vtable order, those we never call as placeholders that keep
// the order. The system's headers do not declare them.
#include <windows.h>
#include <oleauto.h>
#include <unknwn.h>

// COM objects end through Release, never through delete: they have no virtual destructor.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnon-virtual-dtor"

namespace ql_winapi::win::uia {

using PropertyId = int;
using PatternId = int;

// The class that came with Windows 8; its objects also answer kIidAutomation2, which the older
// class below need not do.
inline constexpr GUID kClsidAutomation8{0xe22ad333, 0xb25f, 0x460c, {0x83, 0xd0, 0x05, 0x81, 0x10, 0x73, 0x95, 0xc9}};
inline constexpr GUID kClsidAutomation{0xff48dba4, 0x60ef, 0x4201, {0xaa, 0x87, 0x54, 0x10, 0x3e, 0xef, 0x59, 0x4e}};
inline constexpr GUID kIidAutomation{0x30cbe57d, 0xd9d0, 0x452a, {0xab, 0x13, 0x7a, 0xc5, 0xac, 0x48, 0x25, 0xee}};
inline constexpr GUID kIidAutomation2{0x34723aff, 0x0c9d, 0x49d0, {0x98, 0x96, 0x7a, 0xb5, 0x2d, 0xf8, 0xcd, 0x8a}};
// Each pattern interface id pairs with the pattern id of the same name further down.
// GetCurrentPatternAs takes both and answers a void pointer, so the compiler can't notice a
// mismatched pair.
inline constexpr GUID kIidInvokePattern{0xfb377fbe, 0x8ea6, 0x46d5, {0x9c, 0x73, 0x64, 0x99, 0x64, 0x2d, 0x30, 0x59}};
inline constexpr GUID kIidTogglePattern{0x94cf8058, 0x9b8d, 0x4ab9, {0x8b, 0xfd, 0x4c, 0xd0, 0xa3, 0x3c, 0x8c, 0x70}};
inline constexpr GUID kIidValuePattern{0xa94cd8b1, 0x0844, 0x4cd6, {0x9d, 0x2d, 0x64, 0x05, 0x37, 0xab, 0x39, 0xe9}};
inline constexpr GUID kIidSelectionItemPattern{0xa8efa66a, 0x0fda, 0x421a, {0x91, 0x94, 0x38, 0x02, 0x1f, 0x35, 0x78, 0xea}};
inline constexpr GUID kIidExpandCollapsePattern{0x619be086, 0x1f4e, 0x4ee4, {0xba, 0xfa, 0x21, 0x01, 0x28, 0x73, 0x87, 0x30}};
inline constexpr GUID kIidScrollItemPattern{0xb488300f, 0xd015, 0x4f19, {0x9c, 0x29, 0xbb, 0x59, 0x5e, 0x36, 0x45, 0xef}};

// TreeScope.
inline constexpr int kScopeElement = 1;
inline constexpr int kScopeChildren = 2;
// Leaves out the element itself, which a search takes in only with kScopeElement or kScopeSubtree.
inline constexpr int kScopeDescendants = 4;
// The scopes are bits: 1 | 2 | 4 gives 7, the element with everything below it.
inline constexpr int kScopeSubtree = kScopeElement | kScopeChildren | kScopeDescendants;

// Property ids.
inline constexpr PropertyId kBoundingRectangle = 30001;
inline constexpr PropertyId kControlType = 30003;
inline constexpr PropertyId kName = 30005;
inline constexpr PropertyId kHasKeyboardFocus = 30008;
inline constexpr PropertyId kIsKeyboardFocusable = 30009;
inline constexpr PropertyId kIsEnabled = 30010;
inline constexpr PropertyId kAutomationId = 30011;
inline constexpr PropertyId kClassName = 30012;
inline constexpr PropertyId kIsPassword = 30019;
inline constexpr PropertyId kIsOffscreen = 30022;
// The "available" properties are booleans that tell whether an element supports a pattern. They
// can be cached with the others, which spares asking for the pattern interface just to find out.
inline constexpr PropertyId kIsExpandCollapseAvailable = 30028;
inline constexpr PropertyId kIsInvokeAvailable = 30031;
inline constexpr PropertyId kIsScrollItemAvailable = 30035;
inline constexpr PropertyId kIsSelectionItemAvailable = 30036;
inline constexpr PropertyId kIsToggleAvailable = 30041;
inline constexpr PropertyId kIsValueAvailable = 30043;
inline constexpr PropertyId kValueValue = 30045;
inline constexpr PropertyId kExpandCollapseState = 30070;
inline constexpr PropertyId kSelectionItemIsSelected = 30079;
inline constexpr PropertyId kToggleState = 30086;

// Pattern ids.
inline constexpr PatternId kInvokePattern = 10000;
inline constexpr PatternId kValuePattern = 10002;
inline constexpr PatternId kExpandCollapsePattern = 10005;
inline constexpr PatternId kSelectionItemPattern = 10010;
inline constexpr PatternId kTogglePattern = 10015;
inline constexpr PatternId kScrollItemPattern = 10017;

// A method we never call, holding its place in the vtable.
#define QL_UIA_UNUSED(n) virtual HRESULT STDMETHODCALLTYPE unused_##n() = 0

// Adds no method of its own: conditions are made by Automation and handed back to searches and
// filters, never looked into here.
struct Condition : IUnknown {};

// Declared ahead because ElementArray hands out elements while Element hands out arrays.
struct Element;

struct ElementArray : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE get_Length(int* length) = 0;
  // Indexes run from 0 to length - 1. The element comes back with a reference that the caller must
  // release, apart from the array's own.
  virtual HRESULT STDMETHODCALLTYPE GetElement(int index, Element** element) = 0;
};

// Says which properties and patterns are fetched along with an element, and for how much of the
// tree below it. One such fetch replaces a call into the other process for each value.
struct CacheRequest : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE AddProperty(PropertyId property) = 0;
  virtual HRESULT STDMETHODCALLTYPE AddPattern(PatternId pattern) = 0;
  // Placeholders take no arguments, whatever the real method takes, so one must get its true
  // signature before it is called. IUnknown fills slots 0 to 2, AddProperty and AddPattern 3 and
  // 4, this one 5; put_TreeScope therefore lands on 7.
  QL_UIA_UNUSED(Clone);
  QL_UIA_UNUSED(get_TreeScope);
  // Cached children exist only when this scope takes in children or descendants; kScopeElement
  // alone fetches no tree.
  virtual HRESULT STDMETHODCALLTYPE put_TreeScope(int scope) = 0;
  QL_UIA_UNUSED(get_TreeFilter);
  // Decides which nodes below the element enter the cached tree. Without a call the control view
  // applies, so raw-only nodes would be left out.
  virtual HRESULT STDMETHODCALLTYPE put_TreeFilter(Condition* filter) = 0;
};

// The declaration stops after the last method needed. That is sound only because these interfaces
// are called, never implemented here: the system's object brings its full table.
struct Element : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE SetFocus() = 0;
  QL_UIA_UNUSED(GetRuntimeId);
  QL_UIA_UNUSED(FindFirst);
  virtual HRESULT STDMETHODCALLTYPE FindAll(int scope, Condition* condition, ElementArray** found) = 0;
  QL_UIA_UNUSED(FindFirstBuildCache);
  // Like FindAll, but the finds arrive with the requested values already cached.
  virtual HRESULT STDMETHODCALLTYPE FindAllBuildCache(int scope, Condition* condition, CacheRequest* request,
                                                      ElementArray** found) = 0;
  // Leaves this element as it was and answers a new one holding the fresh cache, with its own
  // reference to release.
  virtual HRESULT STDMETHODCALLTYPE BuildUpdatedCache(CacheRequest* request, Element** updated) = 0;
  // Asks the provider at the time of the call, usually across processes, so it can be slow or fail
  // once the control is gone. The caller clears the VARIANT, which may own a string.
  virtual HRESULT STDMETHODCALLTYPE GetCurrentPropertyValue(PropertyId property, VARIANT* value) = 0;
  QL_UIA_UNUSED(GetCurrentPropertyValueEx);
  // Reads the stored copy without asking the provider. A property that the cache request did not
  // name is an error, not an empty value.
  virtual HRESULT STDMETHODCALLTYPE GetCachedPropertyValue(PropertyId property, VARIANT* value) = 0;
  QL_UIA_UNUSED(GetCachedPropertyValueEx);
  virtual HRESULT STDMETHODCALLTYPE GetCurrentPatternAs(PatternId pattern, REFIID iid, void** object) = 0;
  QL_UIA_UNUSED(GetCachedPatternAs);
  QL_UIA_UNUSED(GetCurrentPattern);
  QL_UIA_UNUSED(GetCachedPattern);
  QL_UIA_UNUSED(GetCachedParent);
  virtual HRESULT STDMETHODCALLTYPE GetCachedChildren(ElementArray** children) = 0;
};

// The placeholders down to the end are needed even after the last method called here, because
// Automation2 continues this same table. IUnknown's 3 slots and the 55 here put its first method
// on slot 58.
struct Automation : IUnknown {
  QL_UIA_UNUSED(CompareElements);
  QL_UIA_UNUSED(CompareRuntimeIds);
  QL_UIA_UNUSED(GetRootElement);
  virtual HRESULT STDMETHODCALLTYPE ElementFromHandle(HWND window, Element** element) = 0;
  QL_UIA_UNUSED(ElementFromPoint);
  QL_UIA_UNUSED(GetFocusedElement);
  QL_UIA_UNUSED(GetRootElementBuildCache);
  QL_UIA_UNUSED(ElementFromHandleBuildCache);
  QL_UIA_UNUSED(ElementFromPointBuildCache);
  QL_UIA_UNUSED(GetFocusedElementBuildCache);
  QL_UIA_UNUSED(CreateTreeWalker);
  QL_UIA_UNUSED(get_ControlViewWalker);
  QL_UIA_UNUSED(get_ContentViewWalker);
  QL_UIA_UNUSED(get_RawViewWalker);
  // The raw view leaves no element out; the control view below it drops those that are not
  // controls or their content.
  virtual HRESULT STDMETHODCALLTYPE get_RawViewCondition(Condition** condition) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_ControlViewCondition(Condition** condition) = 0;
  QL_UIA_UNUSED(get_ContentViewCondition);
  virtual HRESULT STDMETHODCALLTYPE CreateCacheRequest(CacheRequest** request) = 0;
  QL_UIA_UNUSED(CreateTrueCondition);
  QL_UIA_UNUSED(CreateFalseCondition);
  // The variant's type must be the property's own, such as VT_BOOL for kIsEnabled; a number there
  // is refused rather than converted.
  virtual HRESULT STDMETHODCALLTYPE CreatePropertyCondition(PropertyId property, VARIANT value, Condition** condition) = 0;
  QL_UIA_UNUSED(CreatePropertyConditionEx);
  QL_UIA_UNUSED(CreateAndCondition);
  QL_UIA_UNUSED(CreateAndConditionFromArray);
  // Takes a plain C array with its count, so no SAFEARRAY has to be built. The new condition holds
  // when all of them hold.
  virtual HRESULT STDMETHODCALLTYPE CreateAndConditionFromNativeArray(Condition** conditions, int count,
                                                                      Condition** condition) = 0;
  QL_UIA_UNUSED(CreateOrCondition);
  QL_UIA_UNUSED(CreateOrConditionFromArray);
  QL_UIA_UNUSED(CreateOrConditionFromNativeArray);
  QL_UIA_UNUSED(CreateNotCondition);
  QL_UIA_UNUSED(AddAutomationEventHandler);
  QL_UIA_UNUSED(RemoveAutomationEventHandler);
  QL_UIA_UNUSED(AddPropertyChangedEventHandlerNativeArray);
  QL_UIA_UNUSED(AddPropertyChangedEventHandler);
  QL_UIA_UNUSED(RemovePropertyChangedEventHandler);
  QL_UIA_UNUSED(AddStructureChangedEventHandler);
  QL_UIA_UNUSED(RemoveStructureChangedEventHandler);
  QL_UIA_UNUSED(AddFocusChangedEventHandler);
  QL_UIA_UNUSED(RemoveFocusChangedEventHandler);
  QL_UIA_UNUSED(RemoveAllEventHandlers);
  QL_UIA_UNUSED(IntNativeArrayToSafeArray);
  QL_UIA_UNUSED(IntSafeArrayToNativeArray);
  QL_UIA_UNUSED(RectToVariant);
  QL_UIA_UNUSED(VariantToRect);
  QL_UIA_UNUSED(SafeArrayToRectNativeArray);
  QL_UIA_UNUSED(CreateProxyFactoryEntry);
  QL_UIA_UNUSED(get_ProxyFactoryMapping);
  QL_UIA_UNUSED(GetPropertyProgrammaticName);
  QL_UIA_UNUSED(GetPatternProgrammaticName);
  QL_UIA_UNUSED(PollForPotentialSupportedPatterns);
  QL_UIA_UNUSED(PollForPotentialSupportedProperties);
  QL_UIA_UNUSED(CheckNotSupported);
  QL_UIA_UNUSED(get_ReservedNotSupportedValue);
  QL_UIA_UNUSED(get_ReservedMixedAttributeValue);
  QL_UIA_UNUSED(ElementFromIAccessible);
  QL_UIA_UNUSED(ElementFromIAccessibleBuildCache);
};

// The time-outs that bound every call into a provider, in milliseconds (Windows 8 and later).
struct Automation2 : Automation {
  QL_UIA_UNUSED(get_AutoSetFocus);
  QL_UIA_UNUSED(put_AutoSetFocus);
  QL_UIA_UNUSED(get_ConnectionTimeout);
  // Bounds the wait for a provider to answer the first contact; the transaction time-out below
  // bounds the wait for a request's result.
  virtual HRESULT STDMETHODCALLTYPE put_ConnectionTimeout(DWORD milliseconds) = 0;
  QL_UIA_UNUSED(get_TransactionTimeout);
  virtual HRESULT STDMETHODCALLTYPE put_TransactionTimeout(DWORD milliseconds) = 0;
};

struct InvokePattern : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE Invoke() = 0;
};

struct TogglePattern : IUnknown {
  // Steps to the next state rather than setting one, so a three-state box may need more than one
  // call to reach the wanted state.
  virtual HRESULT STDMETHODCALLTYPE Toggle() = 0;
  virtual HRESULT STDMETHODCALLTYPE get_CurrentToggleState(int* state) = 0;
};

struct ValuePattern : IUnknown {
  // Needs a real BSTR, with its length stored ahead of the text; a plain wide string cast to it
  // will not do. The caller still owns and frees it.
  virtual HRESULT STDMETHODCALLTYPE SetValue(BSTR value) = 0;
  QL_UIA_UNUSED(get_CurrentValue);
  // BOOL is four bytes wide, so the address of a C++ bool must not be passed.
  virtual HRESULT STDMETHODCALLTYPE get_CurrentIsReadOnly(BOOL* read_only) = 0;
};

struct SelectionItemPattern : IUnknown {
  // Makes this the only selected item, dropping any others.
  virtual HRESULT STDMETHODCALLTYPE Select() = 0;
};

struct ExpandCollapsePattern : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE Expand() = 0;
  virtual HRESULT STDMETHODCALLTYPE Collapse() = 0;
  virtual HRESULT STDMETHODCALLTYPE get_CurrentExpandCollapseState(int* state) = 0;
};

struct ScrollItemPattern : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE ScrollIntoView() = 0;
};

#undef QL_UIA_UNUSED

}  // namespace ql_winapi::win::uia

#pragma GCC diagnostic pop
