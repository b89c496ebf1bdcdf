/*
 * Implements the strip as a topmost tool window: its caption is the strip's caption, and one
 * static label shows the status. The window stores a pointer to its WindowStrip in GWLP_USERDATA,
 * so the static WindowProc can route WM_CLOSE to the close handler and paint the label
 * transparently. Messages use the system message box, owned by the window once it is visible.
 * Notes and printed text go to the standard handles when the process has them.
 */
#include <windows.h>

#include "platform/strip.h"
#include "platform/win32_text.h"

namespace kestrune {

namespace {

using win32::Wide;

constexpr wchar_t kWindowClass[] = L"Custovel";
constexpr int kFontHeight = 11;  // Tahoma 8 points at 96 dots per inch, unscaled
// The status label lbMessage, in client pixels.
constexpr int kLabelLeft = 5, kLabelTop = 0, kLabelWidth = 526, kLabelHeight = 22;

// Writes nothing when the process has no such handle, and a partial write is not retried.
void WriteToStandardHandle(DWORD which, const std::string& text) {
  HANDLE h = ::GetStdHandle(which);
  if (h == nullptr || h == INVALID_HANDLE_VALUE) return;
  DWORD written = 0;
  ::WriteFile(h, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
}

// The status window: a tool window that stays on top, with its status label.
class WindowStrip : public Strip {
 public:
  WindowStrip() {
    HINSTANCE instance = ::GetModuleHandleW(nullptr);
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = WindowProc;
    wc.hInstance = instance;
    wc.hCursor = ::LoadCursorW(nullptr, MAKEINTRESOURCEW(32512));  // IDC_ARROW
    wc.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_BTNFACE + 1);
    wc.lpszClassName = kWindowClass;
    ::RegisterClassExW(&wc);  // fails harmlessly when an earlier strip registered it

    // The window is created hidden at 514 by 45 pixels; Show and Place later reveal and move it.
    // The user data is set only after creation, so messages sent during CreateWindowExW reach
    // WindowProc with a null self and take the default path.
    window_ = ::CreateWindowExW(WS_EX_TOOLWINDOW | WS_EX_TOPMOST, kWindowClass, L"Custovel",
                                WS_POPUP | WS_CAPTION | WS_SYSMENU | WS_CLIPCHILDREN, 0, 0, 514, 45,
                                nullptr, nullptr, instance, nullptr);
    ::SetWindowLongPtrW(window_, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
    // A negative height asks GDI for the character height in pixels rather than the cell height.
    font_ = ::CreateFontW(-kFontHeight, 0, 0, 0, FW_NORMAL, FALSE, FALSE, FALSE, DEFAULT_CHARSET,
                          OUT_DEFAULT_PRECIS, CLIP_DEFAULT_PRECIS, DEFAULT_QUALITY,
                          DEFAULT_PITCH | FF_DONTCARE, L"Tahoma");
    label_ = ::CreateWindowExW(0, L"STATIC", L"", WS_CHILD | WS_VISIBLE | SS_LEFT | SS_NOPREFIX,
                               kLabelLeft, kLabelTop, kLabelWidth, kLabelHeight, window_, nullptr,
                               instance, nullptr);
    ::SendMessageW(window_, WM_SETFONT, reinterpret_cast<WPARAM>(font_), FALSE);
    ::SendMessageW(label_, WM_SETFONT, reinterpret_cast<WPARAM>(font_), FALSE);
  }

  // Clearing the user data first keeps WindowProc from reaching this object while DestroyWindow
  // sends its messages.
  ~WindowStrip() override {
    if (window_ != nullptr) {
      ::SetWindowLongPtrW(window_, GWLP_USERDATA, 0);
      ::DestroyWindow(window_);
    }
    if (font_ != nullptr) ::DeleteObject(font_);
  }

  WindowStrip(const WindowStrip&) = delete;
  WindowStrip& operator=(const WindowStrip&) = delete;

  void SetTitle(const std::string& title) override { title_ = title; }

  void SetCaption(const std::string& caption) override {
    caption_ = caption;
    ::SetWindowTextW(window_, Wide(caption).c_str());
  }

  std::string Caption() const override { return caption_; }

  void SetStatus(const std::string& status) override {
    status_ = status;
    ::SetWindowTextW(label_, Wide(status).c_str());
    ::UpdateWindow(label_);
  }

  std::string Status() const override { return status_; }

  void ShowMessage(const std::string& message, const std::string& detail) override {
    std::string body = detail.empty() ? message : message + "\n\n" + detail;
    // Owned by the window only when it is visible, so a box shown before Show has no hidden owner.
    HWND owner = ::IsWindowVisible(window_) ? window_ : nullptr;
    ::MessageBoxW(owner, Wide(body).c_str(), Wide(title_.empty() ? "Custovel" : title_).c_str(),
                  MB_OK);
  }

  // A GUI program has standard handles only when whoever started it gave
  // some (a redirection, a console); without them the run log says it all.
  void ShowNote(const std::string& text) override {
    WriteToStandardHandle(STD_ERROR_HANDLE, (title_.empty() ? "kestrune" : title_) + ": " + text + "\r\n");
  }

  void PrintText(const std::string& text) override {
    ::AttachConsole(ATTACH_PARENT_PROCESS);
    WriteToStandardHandle(STD_OUTPUT_HANDLE, text);
  }

  void Show() override {
    ::ShowWindow(window_, SW_SHOWNOACTIVATE);
    ::UpdateWindow(window_);
  }

  void Place(int left, int top, int width, int height) override {
    ::SetWindowPos(window_, HWND_TOPMOST, left, top, width, height, SWP_NOACTIVATE);
  }

  void SetCloseHandler(std::function<void()> on_close) override { on_close_ = std::move(on_close); }

 private:
  static LRESULT CALLBACK WindowProc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    auto* self = reinterpret_cast<WindowStrip*>(::GetWindowLongPtrW(window, GWLP_USERDATA));
    if (self != nullptr && message == WM_CLOSE) {
      // The run decides when the window goes: the close button only asks.
      if (self->on_close_) self->on_close_();
      return 0;
    }
    // The transparent mode with the button-face brush makes the label blend into the window, whose
    // class brush is also COLOR_BTNFACE.
    if (self != nullptr && message == WM_CTLCOLORSTATIC) {
      HDC dc = reinterpret_cast<HDC>(wparam);
      ::SetBkMode(dc, TRANSPARENT);
      return reinterpret_cast<LRESULT>(::GetSysColorBrush(COLOR_BTNFACE));
    }
    return ::DefWindowProcW(window, message, wparam, lparam);
  }

  HWND window_ = nullptr;
  HWND label_ = nullptr;
  HFONT font_ = nullptr;
  std::string title_, caption_, status_;
  std::function<void()> on_close_;
};

}  // namespace

std::unique_ptr<Strip> MakeSystemStrip() {
  return std::make_unique<WindowStrip>();
}

}  // namespace kestrune
