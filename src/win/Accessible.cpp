/*
 * Gives screen readers Active Accessibility objects for the window's controls. TAccessibleBase
 * supplies COM reference counting and an IDispatch that offers no type information.
 * TNamedAccessible wraps the system's standard object for a control and replaces only the
 * control's own name. THexViewAccessible presents the custom hex view as a focusable text whose
 * value and description are read from the live THexView on every call. GiveAccessibleName keeps
 * the name in a window property and subclasses the control, so that each WM_GETOBJECT builds a
 * fresh wrapper. Every object starts with one reference, is passed to LresultFromObject, and is
 * then released by the code that made it.
 */
#include "Accessible.h"

#include "HexView.h"

#include <commctrl.h>
#include <oleacc.h>

#include <new>

namespace {

// oleacc.dll exports IID_IAccessible as data, which mingw's import library
// links as a function thunk; the header's own id is the one.
const IID kIIDAccessible = __uuidof(IAccessible);

// IUnknown and IDispatch for the objects below: no type information, the
// screen readers call IAccessible's methods directly.
class TAccessibleBase : public IAccessible {
public:
    // Virtual, so that Release's delete this also runs a derived destructor, such as
    // TNamedAccessible releasing the system object it wraps.
    virtual ~TAccessibleBase() = default;

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override
    {
        if (!out)
            return E_POINTER;
        // Only these three interfaces are answered here, each with the same IAccessible pointer.
        // Any other id gets E_NOINTERFACE and a null out pointer.
        if (riid == IID_IUnknown || riid == IID_IDispatch || riid == kIIDAccessible) {
            *out = static_cast<IAccessible*>(this);
            AddRef();
            return S_OK;
        }
        *out = nullptr;
        return E_NOINTERFACE;
    }
    // Interlocked, so the count stays exact even if clients call from more than one thread.
    ULONG STDMETHODCALLTYPE AddRef() override { return ULONG(InterlockedIncrement(&refs_)); }
    ULONG STDMETHODCALLTYPE Release() override
    {
        // The object deletes itself when the last reference goes. The value returned is the count
        // after the decrement.
        const LONG n = InterlockedDecrement(&refs_);
        if (n == 0)
            delete this;
        return ULONG(n);
    }
    // A count of zero tells IDispatch clients there is no type information, which is why the three
    // methods below can answer E_NOTIMPL.
    HRESULT STDMETHODCALLTYPE GetTypeInfoCount(UINT* n) override
    {
        *n = 0;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*, UINT*) override
    {
        return E_NOTIMPL;
    }

private:
    // Starts at 1: whoever creates the object owns that first reference and must Release it once
    // the object has been handed on.
    LONG refs_ = 1;
};

// Only a VT_I4 holding CHILDID_SELF means the object itself. A child id of any other type or value
// is treated as a child.
bool isSelf(const VARIANT& child)
{
    return child.vt == VT_I4 && child.lVal == CHILDID_SELF;
}

// Allocates with an explicit length, so the whole wstring is copied, including any embedded nulls.
// The BSTR then belongs to the caller.
HRESULT putString(BSTR* out, const std::wstring& s)
{
    if (!out)
        return E_POINTER;
    *out = SysAllocStringLen(s.data(), UINT(s.size()));
    return *out ? S_OK : E_OUTOFMEMORY;
}

// The system's object for a control, with another name.
class TNamedAccessible final : public TAccessibleBase {
public:
    // Takes over the caller's reference to inner without an AddRef; the destructor gives it back.
    TNamedAccessible(IAccessible* inner, std::wstring name) : inner_(inner), name_(std::move(name)) {}
    ~TNamedAccessible() override { inner_->Release(); }

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override
    {
        // The base answers IUnknown, IDispatch and IAccessible with this wrapper, so clients keep
        // seeing the replaced name.
        const HRESULT hr = TAccessibleBase::QueryInterface(riid, out);
        // The rest (the children's enumeration) is the system object's.
        return hr == E_NOINTERFACE ? inner_->QueryInterface(riid, out) : hr;
    }

    // Only the control's own name is replaced. Children's names still come from the system object.
    HRESULT STDMETHODCALLTYPE get_accName(VARIANT child, BSTR* name) override
    {
        if (isSelf(child))
            return putString(name, name_);
        return inner_->get_accName(child, name);
    }

    // From here on every call is passed unchanged to the system object, for the control itself and
    // for its children.
    HRESULT STDMETHODCALLTYPE get_accParent(IDispatch** p) override { return inner_->get_accParent(p); }
    HRESULT STDMETHODCALLTYPE get_accChildCount(long* n) override { return inner_->get_accChildCount(n); }
    HRESULT STDMETHODCALLTYPE get_accChild(VARIANT c, IDispatch** p) override { return inner_->get_accChild(c, p); }
    HRESULT STDMETHODCALLTYPE get_accValue(VARIANT c, BSTR* v) override { return inner_->get_accValue(c, v); }
    HRESULT STDMETHODCALLTYPE get_accDescription(VARIANT c, BSTR* d) override
    {
        return inner_->get_accDescription(c, d);
    }
    HRESULT STDMETHODCALLTYPE get_accRole(VARIANT c, VARIANT* r) override { return inner_->get_accRole(c, r); }
    HRESULT STDMETHODCALLTYPE get_accState(VARIANT c, VARIANT* s) override { return inner_->get_accState(c, s); }
    HRESULT STDMETHODCALLTYPE get_accHelp(VARIANT c, BSTR* h) override { return inner_->get_accHelp(c, h); }
    HRESULT STDMETHODCALLTYPE get_accHelpTopic(BSTR* f, VARIANT c, long* t) override
    {
        return inner_->get_accHelpTopic(f, c, t);
    }
    HRESULT STDMETHODCALLTYPE get_accKeyboardShortcut(VARIANT c, BSTR* k) override
    {
        return inner_->get_accKeyboardShortcut(c, k);
    }
    HRESULT STDMETHODCALLTYPE get_accFocus(VARIANT* c) override { return inner_->get_accFocus(c); }
    HRESULT STDMETHODCALLTYPE get_accSelection(VARIANT* c) override { return inner_->get_accSelection(c); }
    HRESULT STDMETHODCALLTYPE get_accDefaultAction(VARIANT c, BSTR* a) override
    {
        return inner_->get_accDefaultAction(c, a);
    }
    HRESULT STDMETHODCALLTYPE accSelect(long f, VARIANT c) override { return inner_->accSelect(f, c); }
    HRESULT STDMETHODCALLTYPE accLocation(long* x, long* y, long* w, long* h, VARIANT c) override
    {
        return inner_->accLocation(x, y, w, h, c);
    }
    HRESULT STDMETHODCALLTYPE accNavigate(long d, VARIANT s, VARIANT* e) override
    {
        return inner_->accNavigate(d, s, e);
    }
    HRESULT STDMETHODCALLTYPE accHitTest(long x, long y, VARIANT* c) override { return inner_->accHitTest(x, y, c); }
    HRESULT STDMETHODCALLTYPE accDoDefaultAction(VARIANT c) override { return inner_->accDoDefaultAction(c); }
    HRESULT STDMETHODCALLTYPE put_accName(VARIANT c, BSTR n) override { return inner_->put_accName(c, n); }
    HRESULT STDMETHODCALLTYPE put_accValue(VARIANT c, BSTR v) override { return inner_->put_accValue(c, v); }

private:
    // An owned reference, released once in the destructor.
    IAccessible* inner_;
    std::wstring name_;
};

// The hex view: an editable text, named, whose value says where the caret
// is. It asks the window each time, and answers nothing once it is gone.
class THexViewAccessible final : public TAccessibleBase {
public:
    // Holds only the window handle, never the THexView, so a client that keeps this object after
    // the view is destroyed reaches nothing freed.
    explicit THexViewAccessible(HWND hwnd) : hwnd_(hwnd) {}

    HRESULT STDMETHODCALLTYPE get_accParent(IDispatch** p) override
    {
        if (!p)
            return E_POINTER;
        // The parent is the window's own accessible object (OBJID_WINDOW), which contains this
        // client-area object.
        return AccessibleObjectFromWindow(hwnd_, DWORD(OBJID_WINDOW), IID_IDispatch, reinterpret_cast<void**>(p));
    }
    // No children: the whole view is one text object.
    HRESULT STDMETHODCALLTYPE get_accChildCount(long* n) override
    {
        *n = 0;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_accChild(VARIANT, IDispatch** p) override
    {
        *p = nullptr;
        return E_INVALIDARG;
    }
    // A fixed name, HexViewName, for the object itself. Any child id is rejected.
    HRESULT STDMETHODCALLTYPE get_accName(VARIANT c, BSTR* n) override
    {
        return isSelf(c) ? putString(n, HexViewName) : E_INVALIDARG;
    }
    HRESULT STDMETHODCALLTYPE get_accValue(VARIANT c, BSTR* v) override
    {
        // Fails with E_INVALIDARG once the window or its view is gone.
        THexView* view = this->view();
        if (!isSelf(c) || !view)
            return E_INVALIDARG;
        return putString(v, view->AccessibleValue());
    }
    HRESULT STDMETHODCALLTYPE get_accDescription(VARIANT c, BSTR* d) override
    {
        THexView* view = this->view();
        if (!isSelf(c) || !view)
            return E_INVALIDARG;
        const THexEditModel& m = view->Model();
        // For example "hex pane, overwrite mode" or "character pane, insert mode".
        return putString(d, std::wstring(m.charPane() ? L"character pane" : L"hex pane") +
                                (m.insertMode() ? L", insert mode" : L", overwrite mode"));
    }
    HRESULT STDMETHODCALLTYPE get_accRole(VARIANT c, VARIANT* r) override
    {
        if (!isSelf(c))
            return E_INVALIDARG;
        r->vt = VT_I4;
        r->lVal = ROLE_SYSTEM_TEXT;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_accState(VARIANT c, VARIANT* s) override
    {
        if (!isSelf(c))
            return E_INVALIDARG;
        s->vt = VT_I4;
        // Always focusable. FOCUSED is added while the window holds the keyboard focus, and
        // INVISIBLE while it is hidden.
        s->lVal = STATE_SYSTEM_FOCUSABLE;
        if (GetFocus() == hwnd_)
            s->lVal |= STATE_SYSTEM_FOCUSED;
        if (!IsWindowVisible(hwnd_))
            s->lVal |= STATE_SYSTEM_INVISIBLE;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_accHelp(VARIANT, BSTR* h) override
    {
        *h = nullptr;
        return S_FALSE;
    }
    HRESULT STDMETHODCALLTYPE get_accHelpTopic(BSTR* f, VARIANT, long* t) override
    {
        *f = nullptr;
        *t = 0;
        return S_FALSE;
    }
    HRESULT STDMETHODCALLTYPE get_accKeyboardShortcut(VARIANT, BSTR* k) override
    {
        *k = nullptr;
        return S_FALSE;
    }
    HRESULT STDMETHODCALLTYPE get_accFocus(VARIANT* c) override
    {
        // VT_EMPTY tells the client that neither this object nor a child has the focus.
        if (GetFocus() == hwnd_) {
            c->vt = VT_I4;
            c->lVal = CHILDID_SELF;
        } else {
            c->vt = VT_EMPTY;
        }
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_accSelection(VARIANT* c) override
    {
        // Nothing is reported as selected here; the byte selection appears in the value text
        // instead.
        c->vt = VT_EMPTY;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_accDefaultAction(VARIANT, BSTR* a) override
    {
        *a = nullptr;
        return S_FALSE;
    }
    HRESULT STDMETHODCALLTYPE accSelect(long flags, VARIANT c) override
    {
        if (!isSelf(c))
            return E_INVALIDARG;
        // Only the take-focus flag has an effect. Every other flag succeeds without doing
        // anything.
        if (flags & SELFLAG_TAKEFOCUS)
            SetFocus(hwnd_);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE accLocation(long* x, long* y, long* w, long* h, VARIANT c) override
    {
        if (!isSelf(c))
            return E_INVALIDARG;
        RECT r{};
        GetClientRect(hwnd_, &r);
        // MapWindowPoints converts both corners of the RECT to screen coordinates. For example, a
        // client rect of 0,0,400,300 whose origin is at screen point 100,50 gives x 100, y 50, w
        // 400, h 300.
        MapWindowPoints(hwnd_, nullptr, reinterpret_cast<POINT*>(&r), 2);
        *x = r.left;
        *y = r.top;
        *w = r.right - r.left;
        *h = r.bottom - r.top;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE accNavigate(long, VARIANT, VARIANT* e) override
    {
        // With no siblings or children to move to, the answer is S_FALSE and an empty variant.
        e->vt = VT_EMPTY;
        return S_FALSE;
    }
    HRESULT STDMETHODCALLTYPE accHitTest(long x, long y, VARIANT* c) override
    {
        RECT r{};
        GetClientRect(hwnd_, &r);
        // The screen point is tested against the client rect in screen coordinates. A point inside
        // it hits the object itself; any other point gets VT_EMPTY.
        MapWindowPoints(hwnd_, nullptr, reinterpret_cast<POINT*>(&r), 2);
        const POINT p{x, y};
        if (PtInRect(&r, p)) {
            c->vt = VT_I4;
            c->lVal = CHILDID_SELF;
        } else {
            c->vt = VT_EMPTY;
        }
        return S_OK;
    }
    // The view has no default action.
    HRESULT STDMETHODCALLTYPE accDoDefaultAction(VARIANT) override { return DISP_E_MEMBERNOTFOUND; }
    HRESULT STDMETHODCALLTYPE put_accName(VARIANT, BSTR) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE put_accValue(VARIANT, BSTR) override { return E_NOTIMPL; }

private:
    THexView* view() const
    {
        // IsWindow covers a handle that has been destroyed. WndProc also zeroes the user data in
        // WM_NCDESTROY, so a dying window yields null here as well.
        if (!IsWindow(hwnd_))
            return nullptr;
        return reinterpret_cast<THexView*>(GetWindowLongPtrW(hwnd_, GWLP_USERDATA));
    }

    HWND hwnd_;
};

// The name lives in a property of the control, so that it can change
// (the status values) without a second subclass.
constexpr const wchar_t* kNameProp = L"TavilonAccessibleName";

// Subclass procedure for each named control. It answers client-object requests with a wrapper and
// cleans up when the window is destroyed.
LRESULT CALLBACK namedProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp, UINT_PTR, DWORD_PTR)
{
    // lParam carries the object id in its low 32 bits. It is compared as a signed LONG because
    // OBJID_CLIENT is negative.
    if (msg == WM_GETOBJECT && LONG(lp) == OBJID_CLIENT) {
        const auto* name = static_cast<const std::wstring*>(GetPropW(hwnd, kNameProp));
        IAccessible* inner = nullptr;
        // If the property is missing or the system object cannot be made, the message falls
        // through to DefSubclassProc and the control answers as usual.
        if (name && SUCCEEDED(CreateStdAccessibleObject(hwnd, OBJID_CLIENT, kIIDAccessible,
                                                        reinterpret_cast<void**>(&inner)))) {
            auto* named = new (std::nothrow) TNamedAccessible(inner, *name);
            // If the allocation fails, the system object's reference is given back and 0 is
            // returned, so no object is offered.
            if (!named) {
                inner->Release();
                return 0;
            }
            // LresultFromObject takes its own reference for the client, so the local one is
            // released right after. On success the wrapper lives on through the client's
            // reference.
            const LRESULT r = LresultFromObject(kIIDAccessible, wp, named);
            named->Release();
            return r;
        }
    } else if (msg == WM_NCDESTROY) {
        // Frees the string that GiveAccessibleName allocated and removes the subclass, then still
        // passes WM_NCDESTROY on.
        delete static_cast<std::wstring*>(RemovePropW(hwnd, kNameProp));
        RemoveWindowSubclass(hwnd, namedProc, 0);
    }
    return DefSubclassProc(hwnd, msg, wp, lp);
}

} // namespace

// Calling this again for the same control only overwrites the stored string. It never adds a
// second property or subclass, and the new name applies from the next WM_GETOBJECT.
void GiveAccessibleName(HWND control, const std::wstring& name)
{
    if (auto* old = static_cast<std::wstring*>(GetPropW(control, kNameProp))) {
        *old = name;
        return;
    }
    // The property holds a heap string owned by the control. namedProc deletes it on WM_NCDESTROY.
    SetPropW(control, kNameProp, new std::wstring(name));
    SetWindowSubclass(control, namedProc, 0, 0);
}

LRESULT HexViewAccessibleObject(THexView* view, WPARAM wp, LPARAM)
{
    // A new object on every request, tied only to the view's window handle. lp is not used because
    // the caller has already checked for OBJID_CLIENT.
    auto* acc = new (std::nothrow) THexViewAccessible(view->Handle());
    if (!acc)
        return 0;
    const LRESULT r = LresultFromObject(kIIDAccessible, wp, acc);
    acc->Release();
    return r;
}
