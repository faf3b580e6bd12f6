// The Direct3D 11 display path on Windows (--direct3d): a plain SDL window, a D3D11 device and
// swap chain on its HWND, and ImGui's dx11 renderer drawing into a kept texture that each frame
// redraws only where it changed, then copies to the back buffer. d3d11.dll is loaded at run time,
// so a system without it gets the error box instead of a program that cannot start.
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <SDL.h>
#include <SDL_syswm.h>
#include <d3d11.h>
#include <imgui.h>
#include <imgui_impl_dx11.h>
#include <imgui_impl_sdl.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "platform/error_text.h"
#include "ui/palette.h"
#include "window/damage.h"
#include "window/display.h"

namespace clatterbox {

namespace {

std::string hresult_text(HRESULT result) {
    char code[16];
    std::snprintf(code, sizeof code, "0x%08lX", static_cast<unsigned long>(result));
    return system_error_text(static_cast<unsigned long>(result)) + " (" + code + ")";
}

// The window's background, where nothing is drawn.
constexpr float FILL[4] = {CENTRAL_FILL.r / 255.0f, CENTRAL_FILL.g / 255.0f,
                           CENTRAL_FILL.b / 255.0f, 1.0f};

template <typename T>
void release(T*& object) {
    if (object != nullptr) {
        object->Release();
        object = nullptr;
    }
}

class D3d11Display final : public Display {
  public:
    D3d11Display(SDL_Window* window, HWND hwnd, HMODULE library, bool partial_redraw)
        : window_(window), hwnd_(hwnd), library_(library), partial_redraw_(partial_redraw) {}

    ~D3d11Display() override {
        if (renderer_ready_) {
            ImGui_ImplDX11_Shutdown();
        }
        if (platform_ready_) {
            ImGui_ImplSDL2_Shutdown();
        }
        release_buffers();
        release(swap_chain_);
        release(context_);
        release(device_);
        SDL_DestroyWindow(window_);
        // Last: the code of every object released above lives in this DLL.
        ::FreeLibrary(library_);
    }

    D3d11Display(const D3d11Display&) = delete;
    D3d11Display& operator=(const D3d11Display&) = delete;

    bool init(DisplayError& error);

    SDL_Window* window() const override { return window_; }

    void begin_frame() override {
        // SDL does not tell the renderer about size changes: follow the client area here, before
        // the frame is laid out. A minimised window (0 by 0) keeps its buffers.
        RECT client{};
        if (::GetClientRect(hwnd_, &client)) {
            const UINT width = static_cast<UINT>(client.right - client.left);
            const UINT height = static_cast<UINT>(client.bottom - client.top);
            if (width > 0 && height > 0 && (width != width_ || height != height_) &&
                resize_failure_.empty()) {
                resize(width, height);
            }
        }
        ImGui_ImplDX11_NewFrame();
        ImGui_ImplSDL2_NewFrame();
    }

    bool rebuild_fonts(DisplayError& error) override {
        // The dx11 backend makes its font texture only with its other device objects.
        ImGui_ImplDX11_InvalidateDeviceObjects();
        if (!ImGui_ImplDX11_CreateDeviceObjects()) {
            error = DisplayError{"Direct3D 11 could not make the font texture",
                                 "Direct3D 11: shaders or font texture failed"};
            return false;
        }
        // The kept picture was drawn with the old glyphs.
        damage_.forget();
        return true;
    }

    bool present(ImDrawData* draw_data, DisplayError& error) override {
        if (!resize_failure_.empty()) {
            error = DisplayError{"Direct3D 11 could not resize the window's buffers",
                                 "Direct3D 11: " + resize_failure_};
            return false;
        }
        draw_picture(draw_data);
        // Every pixel of the back buffer is copied over: its old contents do not matter.
        context_->CopyResource(back_buffer_, kept_);
        have_picture_ = true;
        // Synchronised with the display's refresh, as the toolkit's own examples do. An occluded
        // window (DXGI_STATUS_OCCLUDED) is a success code, not a failure.
        const HRESULT result = swap_chain_->Present(1, 0);
        if (FAILED(result)) {
            std::string detail = "Present failed: " + hresult_text(result);
            if (result == DXGI_ERROR_DEVICE_REMOVED || result == DXGI_ERROR_DEVICE_RESET) {
                detail +=
                    "; device removed because: " + hresult_text(device_->GetDeviceRemovedReason());
            }
            error = DisplayError{"Direct3D 11 lost its device", "Direct3D 11: " + detail};
            return false;
        }
        return true;
    }

    RedrawCount redraw_count() const override { return count_; }

    bool read_picture(std::vector<std::uint8_t>& rgba, int& width, int& height) override {
        if (!have_picture_) {
            return false;
        }
        D3D11_TEXTURE2D_DESC desc{};
        kept_->GetDesc(&desc);
        desc.Usage = D3D11_USAGE_STAGING;
        desc.BindFlags = 0;
        desc.CPUAccessFlags = D3D11_CPU_ACCESS_READ;
        ID3D11Texture2D* staging = nullptr;
        if (FAILED(device_->CreateTexture2D(&desc, nullptr, &staging))) {
            return false;
        }
        context_->CopyResource(staging, kept_);
        D3D11_MAPPED_SUBRESOURCE mapped{};
        const bool read = SUCCEEDED(context_->Map(staging, 0, D3D11_MAP_READ, 0, &mapped));
        if (read) {
            // Rows may be padded; the texture is RGBA, as asked.
            const std::size_t row = std::size_t{desc.Width} * 4;
            rgba.resize(row * desc.Height);
            const auto* source = static_cast<const std::uint8_t*>(mapped.pData);
            for (UINT y = 0; y < desc.Height; ++y) {
                std::memcpy(rgba.data() + row * y, source + std::size_t{mapped.RowPitch} * y, row);
            }
            context_->Unmap(staging, 0);
            width = static_cast<int>(desc.Width);
            height = static_cast<int>(desc.Height);
        }
        staging->Release();
        return read;
    }

  private:
    // Redraws the rectangles of the kept picture that changed: each cleared to the window's
    // fill, then the whole draw data drawn cut to it (the renderer's scissor follows the clip
    // rectangles). A rectangle is cleared by copying it from a texture of nothing but the fill:
    // Direct3D 11.0 clears only whole views, and under Wine 8 ClearView left the rectangle as it
    // was.
    void draw_picture(ImDrawData* draw_data) {
        const std::uint64_t pixels = std::uint64_t{width_} * height_;
        ++count_.pictures;
        count_.pixels_shown += pixels;
        // Lives while the picture is drawn: every clip rectangle on its scissor's whole pixels.
        const ClipsOnScissorPixels snapped(*draw_data, static_cast<int>(width_),
                                           static_cast<int>(height_), ScissorRule::Corners);
        if (!partial_redraw_) {
            count_.pixels_redrawn += pixels;
            context_->OMSetRenderTargets(1, &kept_target_, nullptr);
            context_->ClearRenderTargetView(kept_target_, FILL);
            ImGui_ImplDX11_RenderDrawData(draw_data);
            return;
        }
        const std::vector<PixelRect>& rects =
            damage_.update(*draw_data, static_cast<int>(width_), static_cast<int>(height_));
        if (rects.empty()) {
            return;  // the kept picture is already this frame's
        }
        // Copied into while not bound as the render target.
        context_->OMSetRenderTargets(0, nullptr, nullptr);
        for (const PixelRect& rect : rects) {
            const D3D11_BOX box{static_cast<UINT>(rect.x),
                                static_cast<UINT>(rect.y),
                                0,
                                static_cast<UINT>(rect.x + rect.width),
                                static_cast<UINT>(rect.y + rect.height),
                                1};
            context_->CopySubresourceRegion(kept_, 0, box.left, box.top, 0, fill_, 0, &box);
            count_.pixels_redrawn += static_cast<std::uint64_t>(rect.width) * rect.height;
        }
        context_->OMSetRenderTargets(1, &kept_target_, nullptr);
        ImGui_ImplDX11_RenderDrawData(&cut_.cut(*draw_data, rects, &damage_));
    }

    // The back buffer to copy into and the kept picture at the swap chain's size, which the next
    // frame draws whole.
    bool create_buffers(std::string& failure) {
        HRESULT result = swap_chain_->GetBuffer(0, __uuidof(ID3D11Texture2D),
                                                reinterpret_cast<void**>(&back_buffer_));
        if (FAILED(result)) {
            back_buffer_ = nullptr;
            failure = "no back buffer: " + hresult_text(result);
            return false;
        }
        D3D11_TEXTURE2D_DESC desc{};
        back_buffer_->GetDesc(&desc);
        desc.Usage = D3D11_USAGE_DEFAULT;
        desc.BindFlags = D3D11_BIND_RENDER_TARGET;
        desc.CPUAccessFlags = 0;
        desc.MiscFlags = 0;
        result = device_->CreateTexture2D(&desc, nullptr, &kept_);
        if (SUCCEEDED(result)) {
            result = device_->CreateRenderTargetView(kept_, nullptr, &kept_target_);
        }
        // The fill that cleared rectangles are copied from, cleared once as a whole view.
        ID3D11RenderTargetView* fill_target = nullptr;
        if (SUCCEEDED(result)) {
            result = device_->CreateTexture2D(&desc, nullptr, &fill_);
        }
        if (SUCCEEDED(result)) {
            result = device_->CreateRenderTargetView(fill_, nullptr, &fill_target);
        }
        if (SUCCEEDED(result)) {
            context_->ClearRenderTargetView(fill_target, FILL);
            fill_target->Release();
        }
        if (FAILED(result)) {
            failure = "no render target: " + hresult_text(result);
            return false;
        }
        damage_.forget();
        return true;
    }

    void release_buffers() {
        release(kept_target_);
        release(kept_);
        release(fill_);
        release(back_buffer_);
        have_picture_ = false;
    }

    void resize(UINT width, UINT height) {
        // Every reference to the old back buffer must be gone before ResizeBuffers.
        context_->OMSetRenderTargets(0, nullptr, nullptr);
        release_buffers();
        const HRESULT result = swap_chain_->ResizeBuffers(0, width, height, DXGI_FORMAT_UNKNOWN, 0);
        if (FAILED(result)) {
            resize_failure_ = "ResizeBuffers failed: " + hresult_text(result);
            return;
        }
        if (!create_buffers(resize_failure_)) {
            return;
        }
        width_ = width;
        height_ = height;
    }

    SDL_Window* window_;
    HWND hwnd_;
    HMODULE library_;
    ID3D11Device* device_ = nullptr;
    ID3D11DeviceContext* context_ = nullptr;
    IDXGISwapChain* swap_chain_ = nullptr;
    ID3D11Texture2D* back_buffer_ = nullptr;
    ID3D11Texture2D* kept_ = nullptr;  // the picture, kept between presents
    ID3D11RenderTargetView* kept_target_ = nullptr;
    ID3D11Texture2D* fill_ = nullptr;  // the kept picture's size, all CENTRAL_FILL
    const bool partial_redraw_;
    bool have_picture_ = false;  // the kept picture holds a presented frame
    Damage damage_;
    CutToRects cut_;
    RedrawCount count_;
    UINT width_ = 0;
    UINT height_ = 0;
    std::string resize_failure_;  // set once; the next present ends the window with it
    bool platform_ready_ = false;
    bool renderer_ready_ = false;
};

bool D3d11Display::init(DisplayError& error) {
    const auto create = reinterpret_cast<PFN_D3D11_CREATE_DEVICE_AND_SWAP_CHAIN>(
        reinterpret_cast<void*>(::GetProcAddress(library_, "D3D11CreateDeviceAndSwapChain")));
    if (create == nullptr) {
        const std::string text =
            "Direct3D 11 is not usable: " + system_error_text(::GetLastError());
        error = DisplayError{text, text + " (D3D11CreateDeviceAndSwapChain not in d3d11.dll)"};
        return false;
    }

    DXGI_SWAP_CHAIN_DESC desc{};
    desc.BufferCount = 2;
    desc.BufferDesc.Format = DXGI_FORMAT_R8G8B8A8_UNORM;  // as the OpenGL path: no sRGB decoding
    desc.BufferUsage = DXGI_USAGE_RENDER_TARGET_OUTPUT;
    desc.OutputWindow = hwnd_;
    desc.SampleDesc.Count = 1;
    desc.Windowed = TRUE;
    desc.SwapEffect = DXGI_SWAP_EFFECT_DISCARD;
    // ImGui's dx11 shaders are shader model 4.0, which every level down to 10_0 runs.
    const D3D_FEATURE_LEVEL levels[] = {D3D_FEATURE_LEVEL_11_0, D3D_FEATURE_LEVEL_10_1,
                                        D3D_FEATURE_LEVEL_10_0};
    const UINT level_count = static_cast<UINT>(sizeof levels / sizeof levels[0]);

    // A GPU first; then WARP, Windows' own software rasteriser, which still beats no window on
    // a machine whose graphics driver is missing or broken.
    D3D_FEATURE_LEVEL level{};
    HRESULT hardware = create(nullptr, D3D_DRIVER_TYPE_HARDWARE, nullptr, 0, levels, level_count,
                              D3D11_SDK_VERSION, &desc, &swap_chain_, &device_, &level, &context_);
    if (FAILED(hardware)) {
        const HRESULT warp =
            create(nullptr, D3D_DRIVER_TYPE_WARP, nullptr, 0, levels, level_count,
                   D3D11_SDK_VERSION, &desc, &swap_chain_, &device_, &level, &context_);
        if (FAILED(warp)) {
            error = DisplayError{
                "Direct3D 11 could not start: " +
                    system_error_text(static_cast<unsigned long>(hardware)),
                "Direct3D 11 could not start: hardware device: " + hresult_text(hardware) +
                    "; WARP device: " + hresult_text(warp)};
            return false;
        }
    }

    DXGI_SWAP_CHAIN_DESC actual{};
    swap_chain_->GetDesc(&actual);
    width_ = actual.BufferDesc.Width;
    height_ = actual.BufferDesc.Height;
    std::string failure;
    if (!create_buffers(failure)) {
        error = DisplayError{"Direct3D 11 could not set up the window", "Direct3D 11: " + failure};
        return false;
    }

    platform_ready_ = ImGui_ImplSDL2_InitForD3D(window_);
    renderer_ready_ = platform_ready_ && ImGui_ImplDX11_Init(device_, context_);
    // The backend otherwise builds its shaders and the font texture on the first frame and
    // ignores a failure there (d3dcompiler_47.dll missing, say): do it now and check.
    if (!renderer_ready_ || !ImGui_ImplDX11_CreateDeviceObjects()) {
        const std::string text = "The Direct3D 11 renderer could not be set up";
        error = DisplayError{text, text + " (shaders or font texture failed)"};
        return false;
    }
    return true;
}

}  // namespace

std::unique_ptr<Display> open_d3d11_display(const WindowOptions& options, DisplayError& error) {
    // From System32 only, never from the program's folder or the current one.
    HMODULE library = ::LoadLibraryExW(L"d3d11.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (library == nullptr) {
        const std::string text =
            "Direct3D 11 is not installed: " + system_error_text(::GetLastError());
        error = DisplayError{text, text + " (d3d11.dll)"};
        return nullptr;
    }
    SDL_Window* window = create_sdl_window(options, 0, error);
    if (window == nullptr) {
        ::FreeLibrary(library);
        return nullptr;
    }
    SDL_SysWMinfo info;
    SDL_VERSION(&info.version);
    if (!SDL_GetWindowWMInfo(window, &info) || info.subsystem != SDL_SYSWM_WINDOWS) {
        const std::string text = std::string("The window has no Win32 handle: ") + SDL_GetError();
        error = DisplayError{text, text};
        SDL_DestroyWindow(window);
        ::FreeLibrary(library);
        return nullptr;
    }
    // From here the display owns window and library, and its destructor releases them.
    auto display = std::make_unique<D3d11Display>(window, info.info.win.window, library,
                                                  options.partial_redraw);
    if (!display->init(error)) {
        return nullptr;
    }
    return display;
}

}  // namespace clatterbox
