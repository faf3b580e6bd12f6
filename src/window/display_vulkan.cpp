// The Vulkan display path, which stands behind --direct3d on Linux: an SDL Vulkan window, one
// device and queue, ImGui's Vulkan renderer (precompiled SPIR-V) drawing into a kept picture that
// each frame redraws only where it changed, and a swapchain the picture is copied into.
#include <SDL.h>
#include <SDL_vulkan.h>
#include <imgui.h>
#include <imgui_impl_sdl.h>
#include <imgui_impl_vulkan.h>
#include <vulkan/vulkan.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "ui/palette.h"
#include "window/damage.h"
#include "window/display.h"

namespace clatterbox {

namespace {

// A lower bound used twice: make_swapchain asks for at least this many images, and init hands it
// to ImGui's backend, which asserts that it gets 2 or more.
constexpr std::uint32_t MIN_IMAGE_COUNT = 2;

// Gives the Vulkan name for the codes listed and the bare number for the rest, so an unlisted code
// still reaches the error text: VK_ERROR_MEMORY_MAP_FAILED, which is -5, becomes "VkResult -5".
std::string vk_result_text(VkResult result) {
    switch (result) {
        case VK_ERROR_OUT_OF_HOST_MEMORY:
            return "VK_ERROR_OUT_OF_HOST_MEMORY";
        case VK_ERROR_OUT_OF_DEVICE_MEMORY:
            return "VK_ERROR_OUT_OF_DEVICE_MEMORY";
        case VK_ERROR_INITIALIZATION_FAILED:
            return "VK_ERROR_INITIALIZATION_FAILED";
        case VK_ERROR_DEVICE_LOST:
            return "VK_ERROR_DEVICE_LOST";
        case VK_ERROR_LAYER_NOT_PRESENT:
            return "VK_ERROR_LAYER_NOT_PRESENT";
        case VK_ERROR_EXTENSION_NOT_PRESENT:
            return "VK_ERROR_EXTENSION_NOT_PRESENT";
        case VK_ERROR_INCOMPATIBLE_DRIVER:
            return "VK_ERROR_INCOMPATIBLE_DRIVER";
        case VK_ERROR_SURFACE_LOST_KHR:
            return "VK_ERROR_SURFACE_LOST_KHR";
        case VK_ERROR_OUT_OF_DATE_KHR:
            return "VK_ERROR_OUT_OF_DATE_KHR";
        case VK_ERROR_FEATURE_NOT_PRESENT:
            return "VK_ERROR_FEATURE_NOT_PRESENT";
        default:
            return "VkResult " + std::to_string(static_cast<int>(result));
    }
}

// ImGui's Vulkan backend reports through a plain function pointer: keep the first failure here and
// look at it after each step. Window thread only.
VkResult g_backend_failure = VK_SUCCESS;

// Vulkan's errors are negative and its positive codes are status reports, so only values below
// zero count. If VK_ERROR_OUT_OF_DEVICE_MEMORY is followed by VK_ERROR_DEVICE_LOST, the first
// stays, since it is nearer the cause. Nothing here clears it: init and rebuild_fonts do that
// before they start the renderer.
void record_backend_result(VkResult result) {
    if (result < 0 && g_backend_failure == VK_SUCCESS) {
        g_backend_failure = result;
    }
}

// Frames recorded ahead of the GPU: each has its command buffer, fence and acquire semaphore.
constexpr std::uint32_t FRAMES_IN_FLIGHT = 2;

// The slots are used in a ring. With two of them, frame 0 records into slot 0 and frame 1 into
// slot 1, and frame 2 must wait for slot 0's fence before it records. Each slot has its own pool,
// so resetting one slot's commands leaves alone those the GPU may still be running from the other.
struct FrameSlot {
    VkCommandPool pool = VK_NULL_HANDLE;
    VkCommandBuffer buffer = VK_NULL_HANDLE;
    VkFence fence = VK_NULL_HANDLE;         // made signalled: a slot never used is free
    VkSemaphore acquired = VK_NULL_HANDLE;  // the swapchain image may be written
};

// The picture is kept between presents: drawn into `image`, then copied into each acquired
// swapchain image, so that a frame draws only the rectangles that changed.
struct KeptPicture {
    // Made with the swapchain's format and extent, because the copy into a swapchain image is
    // pixel for pixel and cannot scale or convert. Between frames it rests in the transfer source
    // layout.
    VkImage image = VK_NULL_HANDLE;
    VkDeviceMemory memory = VK_NULL_HANDLE;
    VkImageView view = VK_NULL_HANDLE;
    VkFramebuffer framebuffer = VK_NULL_HANDLE;
    bool fresh = true;  // still in its undefined first layout: the next frame moves it
};

// Owns the window and everything Vulkan made for it. After one successful init, each frame is
// begin_frame, then the ImGui drawing, then present. present only notes that the swapchain no
// longer fits, in rebuild_, and the next begin_frame remakes it, so the images are never replaced
// while a frame is being recorded.
class VulkanDisplay final : public Display {
  public:
    VulkanDisplay(SDL_Window* window, bool partial_redraw)
        : window_(window), partial_redraw_(partial_redraw) {}

    // Also runs after an init that stopped half way, so each handle is tested or may be null,
    // which Vulkan's destroy calls accept. The order is fixed by what depends on what: the
    // renderer before its device, the swapchain before its surface, the device and surface before
    // the instance, and the window last.
    ~VulkanDisplay() override {
        if (device_ != VK_NULL_HANDLE) {
            vkDeviceWaitIdle(device_);
        }
        if (renderer_ready_) {
            ImGui_ImplVulkan_Shutdown();
        }
        if (platform_ready_) {
            ImGui_ImplSDL2_Shutdown();
        }
        if (device_ != VK_NULL_HANDLE) {
            destroy_kept();
            destroy_swapchain_parts();
            if (swapchain_ != VK_NULL_HANDLE) {
                vkDestroySwapchainKHR(device_, swapchain_, nullptr);
            }
            // Destroying a pool frees the command buffer allocated from it, so slot.buffer needs
            // no call of its own. Slots that make_slots never reached hold null handles, and these
            // calls ignore them.
            for (FrameSlot& slot : slots_) {
                vkDestroySemaphore(device_, slot.acquired, nullptr);
                vkDestroyFence(device_, slot.fence, nullptr);
                vkDestroyCommandPool(device_, slot.pool, nullptr);
            }
            if (render_pass_ != VK_NULL_HANDLE) {
                vkDestroyRenderPass(device_, render_pass_, nullptr);
            }
            if (pool_ != VK_NULL_HANDLE) {
                vkDestroyDescriptorPool(device_, pool_, nullptr);
            }
        }
        if (surface_ != VK_NULL_HANDLE) {
            vkDestroySurfaceKHR(instance_, surface_, nullptr);
        }
        if (device_ != VK_NULL_HANDLE) {
            vkDestroyDevice(device_, nullptr);
        }
        if (instance_ != VK_NULL_HANDLE) {
            vkDestroyInstance(instance_, nullptr);
        }
        SDL_DestroyWindow(window_);
    }

    // The class holds raw handles and destroys them itself, so a copy would destroy each of them a
    // second time.
    VulkanDisplay(const VulkanDisplay&) = delete;
    VulkanDisplay& operator=(const VulkanDisplay&) = delete;

    // On failure it returns false with the error filled in and leaves what it has made so far to
    // the destructor. The object must not be used for frames after that.
    bool init(DisplayError& error);

    SDL_Window* window() const override { return window_; }

    // Remakes the swapchain if one is wanted, then starts the frame in both ImGui backends, which
    // has to come before ImGui::NewFrame. The remake is done here because no command buffer is
    // being recorded at this point. While the drawable size is zero, rebuild_ stays set and
    // nothing is made.
    void begin_frame() override {
        // A failed remake is not tried again: once rebuild_failure_ holds an error this branch is
        // closed, and each later present returns that error before touching the missing swapchain.
        if (rebuild_ && rebuild_failure_ == VK_SUCCESS) {
            int width = 0;
            int height = 0;
            SDL_Vulkan_GetDrawableSize(window_, &width, &height);
            if (width > 0 && height > 0) {
                // A failure here ends the window at the next present, with its cause.
                rebuild_failure_ = make_swapchain(width, height);
                rebuild_ = false;
            }
        }
        ImGui_ImplVulkan_NewFrame();
        ImGui_ImplSDL2_NewFrame();
    }

    bool present(ImDrawData* draw_data, DisplayError& error) override;

    bool rebuild_fonts(DisplayError& error) override {
        // The backend makes its font image only once per start, and frames in flight may still
        // read the old one: start the renderer again on an idle device. Its one descriptor set
        // goes back to the pool, which only the renderer uses.
        vkDeviceWaitIdle(device_);
        // Between this shutdown and the new start no renderer exists. The result goes into
        // renderer_ready_, which the destructor reads to decide whether there is a renderer to
        // shut down.
        ImGui_ImplVulkan_Shutdown();
        vkResetDescriptorPool(device_, pool_, 0);
        // Cleared first, because the recorder keeps the oldest failure and an earlier one would be
        // taken for a failure of this start.
        g_backend_failure = VK_SUCCESS;
        renderer_ready_ = ImGui_ImplVulkan_Init(&init_, render_pass_);
        if (!renderer_ready_ || g_backend_failure != VK_SUCCESS) {
            return fail(error, "The Vulkan renderer could not be set up again",
                        g_backend_failure != VK_SUCCESS ? g_backend_failure
                                                        : VK_ERROR_INITIALIZATION_FAILED);
        }
        // The kept picture was drawn with the old glyphs.
        damage_.forget();
        return upload_fonts(error);
    }

    bool read_picture(std::vector<std::uint8_t>& rgba, int& width, int& height) override;

    RedrawCount redraw_count() const override { return count_; }

  private:
    // Returns false in every case, so a caller can report and leave in one statement. "Vulkan
    // could not show the frame" with VK_ERROR_DEVICE_LOST gives "Vulkan could not show the frame
    // (VK_ERROR_DEVICE_LOST)", and the second text is the same with "Vulkan: " in front.
    bool fail(DisplayError& error, const std::string& what, VkResult result) {
        const std::string text = what + " (" + vk_result_text(result) + ")";
        error = DisplayError{text, "Vulkan: " + text};
        return false;
    }
    bool upload_fonts(DisplayError& error);
    VkResult make_render_pass();
    VkResult make_slots();
    VkResult make_swapchain(int drawable_width, int drawable_height);
    VkResult make_kept();
    void destroy_kept();
    void destroy_swapchain_parts();
    std::uint32_t memory_type(std::uint32_t allowed, VkMemoryPropertyFlags wanted) const;
    void record_picture(VkCommandBuffer buffer, ImDrawData* draw_data);
    void record_copy_to(VkCommandBuffer buffer, VkImage target);

    // Owned from construction on: the destructor destroys it even when init failed.
    SDL_Window* window_;
    // When false, each frame redraws the whole picture as one rectangle and damage_ is not
    // consulted.
    const bool partial_redraw_;
    VkInstance instance_ = VK_NULL_HANDLE;
    VkPhysicalDevice physical_ = VK_NULL_HANDLE;
    VkDevice device_ = VK_NULL_HANDLE;
    // UINT32_MAX means that no family has been found yet, and init tests for it after its search.
    std::uint32_t family_ = UINT32_MAX;
    VkQueue queue_ = VK_NULL_HANDLE;
    VkDescriptorPool pool_ = VK_NULL_HANDLE;
    VkSurfaceKHR surface_ = VK_NULL_HANDLE;
    // Chosen once in init. The render pass, the swapchain and the kept picture are all made with
    // it and must agree, so a change of format would need a new render pass and a renderer started
    // again on it.
    VkSurfaceFormatKHR surface_format_{};
    VkPresentModeKHR present_mode_ = VK_PRESENT_MODE_FIFO_KHR;
    VkRenderPass render_pass_ = VK_NULL_HANDLE;  // draws into the kept picture, loading it
    VkSwapchainKHR swapchain_ = VK_NULL_HANDLE;
    std::vector<VkImage> images_;        // the swapchain's, only ever copied into
    std::vector<VkSemaphore> complete_;  // one per swapchain image: its copy is done
    // The size of the swapchain images and of the kept picture alike. make_swapchain sets it only
    // once a new swapchain exists, so it does not describe images that were never made.
    VkExtent2D extent_{};
    FrameSlot slots_[FRAMES_IN_FLIGHT];
    // Moves on only after a frame was submitted. A present that leaves early uses the same slot
    // again next time.
    std::uint32_t slot_index_ = 0;
    KeptPicture kept_;
    bool have_picture_ = false;  // the kept picture holds a presented frame
    // Compares a frame with what the kept picture already shows. It has to be told to forget
    // whenever the picture stops matching that memory, as after a new picture or newly baked
    // glyphs, or stale pixels would stay on show.
    Damage damage_;
    CutToRects cut_;
    // Running totals since the display opened, added to by record_picture.
    RedrawCount count_;
    // Kept as a member so that rebuild_fonts can start the renderer again with the same settings.
    ImGui_ImplVulkan_InitInfo init_{};
    // This flag and the next tell the destructor which ImGui backends were started, since shutting
    // down one that never was is an error.
    bool platform_ready_ = false;
    bool renderer_ready_ = false;
    // Set when the swapchain no longer fits the window. While it is set, present returns without
    // drawing.
    bool rebuild_ = false;
    VkResult rebuild_failure_ = VK_SUCCESS;
};

// Each step needs the ones before it: instance, device choice, surface, a queue family that can
// present to that surface, device, then the pool, formats, render pass, slots and swapchain, and
// last the ImGui backends and the font upload.
bool VulkanDisplay::init(DisplayError& error) {
    unsigned count = 0;
    // Asked twice, as is usual for such lists: the first call gives only the count, and the second
    // fills an array of that size. The names are the surface extensions this window system needs,
    // without which the surface could not be made.
    if (!SDL_Vulkan_GetInstanceExtensions(window_, &count, nullptr)) {
        const std::string text = std::string("Vulkan is not available: ") + SDL_GetError();
        error = DisplayError{text, text};
        return false;
    }
    std::vector<const char*> extensions(count);
    SDL_Vulkan_GetInstanceExtensions(window_, &count, extensions.data());

    VkApplicationInfo app_info{};
    app_info.sType = VK_STRUCTURE_TYPE_APPLICATION_INFO;
    app_info.pApplicationName = "Clatterbox";
    // The calls made here are core Vulkan 1.0 plus the surface and swapchain extensions, so no
    // later version is asked for.
    app_info.apiVersion = VK_API_VERSION_1_0;
    VkInstanceCreateInfo instance_info{};
    instance_info.sType = VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO;
    instance_info.pApplicationInfo = &app_info;
    instance_info.enabledExtensionCount = count;
    instance_info.ppEnabledExtensionNames = extensions.data();
    if (VkResult r = vkCreateInstance(&instance_info, nullptr, &instance_); r != VK_SUCCESS) {
        // A failed create call need not leave a null handle, and the destructor decides by the
        // handle what to destroy, so it is put back to null here. The device and the descriptor
        // pool below are treated the same way.
        instance_ = VK_NULL_HANDLE;
        return fail(error, "No Vulkan driver could be started", r);
    }

    std::uint32_t gpu_count = 0;
    vkEnumeratePhysicalDevices(instance_, &gpu_count, nullptr);
    std::vector<VkPhysicalDevice> gpus(gpu_count);
    if (gpu_count > 0) {
        vkEnumeratePhysicalDevices(instance_, &gpu_count, gpus.data());
    }
    if (gpus.empty()) {
        return fail(error, "Vulkan found no graphics device", VK_ERROR_INITIALIZATION_FAILED);
    }
    // Prefer a discrete GPU; software rendering (lavapipe) is the last resort but still works.
    physical_ = gpus.front();
    // Takes the first discrete GPU in the driver's order and otherwise keeps the first device
    // listed. With an integrated GPU followed by two discrete ones, the second entry is chosen.
    for (VkPhysicalDevice gpu : gpus) {
        VkPhysicalDeviceProperties properties;
        vkGetPhysicalDeviceProperties(gpu, &properties);
        if (properties.deviceType == VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU) {
            physical_ = gpu;
            break;
        }
    }

    VkSurfaceKHR surface = VK_NULL_HANDLE;
    if (!SDL_Vulkan_CreateSurface(window_, instance_, &surface)) {
        const std::string text =
            std::string("Could not create the Vulkan window surface: ") + SDL_GetError();
        error = DisplayError{text, text};
        return false;
    }
    // Stored only after success, so on failure surface_ is still null and the destructor does not
    // try to destroy it.
    surface_ = surface;

    std::uint32_t family_count = 0;
    vkGetPhysicalDeviceQueueFamilyProperties(physical_, &family_count, nullptr);
    std::vector<VkQueueFamilyProperties> families(family_count);
    vkGetPhysicalDeviceQueueFamilyProperties(physical_, &family_count, families.data());
    // One queue both draws and presents, so a single family must be able to do both. With family 0
    // offering only compute and family 1 offering graphics and presenting, the search stops at 1.
    // Vulkan lets every graphics family copy as well, which the copies in this class rely on.
    for (std::uint32_t i = 0; i < family_count; ++i) {
        VkBool32 can_present = VK_FALSE;
        vkGetPhysicalDeviceSurfaceSupportKHR(physical_, i, surface, &can_present);
        if ((families[i].queueFlags & VK_QUEUE_GRAPHICS_BIT) != 0 && can_present == VK_TRUE) {
            family_ = i;
            break;
        }
    }
    if (family_ == UINT32_MAX) {
        return fail(error, "The graphics device cannot draw into the window",
                    VK_ERROR_INITIALIZATION_FAILED);
    }

    const float priority = 1.0f;
    VkDeviceQueueCreateInfo queue_info{};
    queue_info.sType = VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO;
    queue_info.queueFamilyIndex = family_;
    queue_info.queueCount = 1;
    queue_info.pQueuePriorities = &priority;
    // vkCreateSwapchainKHR and the acquire and present calls belong to this extension and may be
    // used only if the device was created with it.
    const char* device_extensions[] = {VK_KHR_SWAPCHAIN_EXTENSION_NAME};
    VkDeviceCreateInfo device_info{};
    device_info.sType = VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO;
    device_info.queueCreateInfoCount = 1;
    device_info.pQueueCreateInfos = &queue_info;
    device_info.enabledExtensionCount = 1;
    device_info.ppEnabledExtensionNames = device_extensions;
    if (VkResult r = vkCreateDevice(physical_, &device_info, nullptr, &device_); r != VK_SUCCESS) {
        device_ = VK_NULL_HANDLE;
        return fail(error, "Could not open the Vulkan device", r);
    }
    vkGetDeviceQueue(device_, family_, 0, &queue_);

    // The renderer needs one combined image sampler (the font atlas).
    VkDescriptorPoolSize pool_size{VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, 16};
    VkDescriptorPoolCreateInfo pool_info{};
    pool_info.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO;
    pool_info.flags = VK_DESCRIPTOR_POOL_CREATE_FREE_DESCRIPTOR_SET_BIT;
    pool_info.maxSets = 16;
    pool_info.poolSizeCount = 1;
    pool_info.pPoolSizes = &pool_size;
    if (VkResult r = vkCreateDescriptorPool(device_, &pool_info, nullptr, &pool_);
        r != VK_SUCCESS) {
        pool_ = VK_NULL_HANDLE;
        return fail(error, "Could not create the Vulkan descriptor pool", r);
    }

    // In order of preference. They are UNORM because ImGui's colours are already sRGB values,
    // which an SRGB format would encode a second time. read_picture understands only the first
    // two, which have four bytes a pixel.
    const VkFormat formats[] = {VK_FORMAT_B8G8R8A8_UNORM, VK_FORMAT_R8G8B8A8_UNORM,
                                VK_FORMAT_B8G8R8_UNORM, VK_FORMAT_R8G8B8_UNORM};
    surface_format_ = ImGui_ImplVulkanH_SelectSurfaceFormat(physical_, surface, formats, 4,
                                                            VK_COLORSPACE_SRGB_NONLINEAR_KHR);
    // FIFO is the one mode every driver has, and it waits for the display like vertical sync.
    const VkPresentModeKHR modes[] = {VK_PRESENT_MODE_FIFO_KHR};
    present_mode_ = ImGui_ImplVulkanH_SelectPresentMode(physical_, surface, modes, 1);
    // The format must be chosen by now, as the pass is made for it. The pass in turn must exist
    // before make_swapchain, which ends by making the kept picture's framebuffer for it.
    if (VkResult r = make_render_pass(); r != VK_SUCCESS) {
        return fail(error, "Could not create the Vulkan render pass", r);
    }
    if (VkResult r = make_slots(); r != VK_SUCCESS) {
        return fail(error, "Could not create the Vulkan frame resources", r);
    }
    int width = 0;
    int height = 0;
    SDL_Vulkan_GetDrawableSize(window_, &width, &height);
    // If the window has no size yet this succeeds without making a swapchain. The set-up below can
    // still go on, because the renderer is started from the render pass and not from the window
    // images.
    if (VkResult r = make_swapchain(width, height); r != VK_SUCCESS) {
        return fail(error, "Could not create the Vulkan window images", r);
    }

    platform_ready_ = ImGui_ImplSDL2_InitForVulkan(window_);
    init_.Instance = instance_;
    init_.PhysicalDevice = physical_;
    init_.Device = device_;
    init_.QueueFamily = family_;
    init_.Queue = queue_;
    init_.DescriptorPool = pool_;
    init_.MinImageCount = MIN_IMAGE_COUNT;
    // The renderer rewrites one of ImageCount vertex buffers at every call, and a frame calls it
    // once per changed rectangle: enough buffers that none is rewritten before the GPU has read
    // it, that is before the frame slot that used it is waited for again.
    init_.ImageCount = FRAMES_IN_FLIGHT * static_cast<std::uint32_t>(Damage::MAX_RECTS);
    init_.CheckVkResultFn = record_backend_result;
    // The backend reports through the global recorder, so it is cleared before the start and read
    // straight after. A start can return true and still have recorded a failed Vulkan call, which
    // is why both are tested.
    g_backend_failure = VK_SUCCESS;
    renderer_ready_ = ImGui_ImplVulkan_Init(&init_, render_pass_);
    if (!platform_ready_ || !renderer_ready_ || g_backend_failure != VK_SUCCESS) {
        return fail(
            error, "The Vulkan renderer could not be set up",
            g_backend_failure != VK_SUCCESS ? g_backend_failure : VK_ERROR_INITIALIZATION_FAILED);
    }
    return upload_fonts(error);
}

// One colour attachment, the kept picture: loaded (a frame redraws only parts of it) and left
// ready to be copied from. The renderer's pipeline is made for this pass.
VkResult VulkanDisplay::make_render_pass() {
    VkAttachmentDescription attachment{};
    attachment.format = surface_format_.format;
    attachment.samples = VK_SAMPLE_COUNT_1_BIT;
    // Loading is what keeps the pixels outside the changed rectangles. A clearing load would wipe
    // the whole render area, so record_picture clears the rectangles one by one instead.
    attachment.loadOp = VK_ATTACHMENT_LOAD_OP_LOAD;
    attachment.storeOp = VK_ATTACHMENT_STORE_OP_STORE;
    attachment.stencilLoadOp = VK_ATTACHMENT_LOAD_OP_DONT_CARE;
    attachment.stencilStoreOp = VK_ATTACHMENT_STORE_OP_DONT_CARE;
    // The pass starts and ends in the same layout, so the picture is ready to be copied from
    // whether or not a frame ran the pass. The undefined layout cannot stand here, because it
    // would let the driver drop the pixels that are to be loaded. A new picture is therefore moved
    // into this layout by record_picture first.
    attachment.initialLayout = VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL;
    attachment.finalLayout = VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL;
    VkAttachmentReference reference{0, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL};
    VkSubpassDescription subpass{};
    subpass.pipelineBindPoint = VK_PIPELINE_BIND_POINT_GRAPHICS;
    subpass.colorAttachmentCount = 1;
    subpass.pColorAttachments = &reference;
    // Before: the last frame's copy out of the picture has read it. After: this frame's drawing
    // is written before the copy reads it (in this frame or, when nothing changed, a later one).
    VkSubpassDependency dependencies[2]{};
    // This dependency also orders the pass after the layout change of a new picture, since that
    // barrier ends in the transfer stage where this one begins.
    dependencies[0].srcSubpass = VK_SUBPASS_EXTERNAL;
    dependencies[0].dstSubpass = 0;
    dependencies[0].srcStageMask = VK_PIPELINE_STAGE_TRANSFER_BIT;
    dependencies[0].dstStageMask = VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT;
    dependencies[0].srcAccessMask = VK_ACCESS_TRANSFER_READ_BIT;
    dependencies[0].dstAccessMask =
        VK_ACCESS_COLOR_ATTACHMENT_READ_BIT | VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT;
    dependencies[1].srcSubpass = 0;
    dependencies[1].dstSubpass = VK_SUBPASS_EXTERNAL;
    dependencies[1].srcStageMask = VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT;
    dependencies[1].dstStageMask = VK_PIPELINE_STAGE_TRANSFER_BIT;
    dependencies[1].srcAccessMask = VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT;
    dependencies[1].dstAccessMask = VK_ACCESS_TRANSFER_READ_BIT;
    VkRenderPassCreateInfo info{};
    info.sType = VK_STRUCTURE_TYPE_RENDER_PASS_CREATE_INFO;
    info.attachmentCount = 1;
    info.pAttachments = &attachment;
    info.subpassCount = 1;
    info.pSubpasses = &subpass;
    info.dependencyCount = 2;
    info.pDependencies = dependencies;
    return vkCreateRenderPass(device_, &info, nullptr, &render_pass_);
}

// Stops at the first failure and leaves the slots made so far, and those still empty, to the
// destructor.
VkResult VulkanDisplay::make_slots() {
    for (FrameSlot& slot : slots_) {
        VkCommandPoolCreateInfo pool_info{};
        pool_info.sType = VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO;
        // No reset flag is given, so a command buffer from this pool cannot be reset alone.
        // present and upload_fonts reset the whole pool before they begin recording again.
        pool_info.queueFamilyIndex = family_;
        VkResult r = vkCreateCommandPool(device_, &pool_info, nullptr, &slot.pool);
        if (r != VK_SUCCESS) {
            return r;
        }
        VkCommandBufferAllocateInfo buffer_info{};
        buffer_info.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO;
        buffer_info.commandPool = slot.pool;
        buffer_info.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
        buffer_info.commandBufferCount = 1;
        r = vkAllocateCommandBuffers(device_, &buffer_info, &slot.buffer);
        if (r != VK_SUCCESS) {
            return r;
        }
        VkFenceCreateInfo fence_info{};
        fence_info.sType = VK_STRUCTURE_TYPE_FENCE_CREATE_INFO;
        // present waits for this fence with no time limit before it has ever submitted the slot.
        // An unsignalled fence would hang the first frame.
        fence_info.flags = VK_FENCE_CREATE_SIGNALED_BIT;
        r = vkCreateFence(device_, &fence_info, nullptr, &slot.fence);
        if (r != VK_SUCCESS) {
            return r;
        }
        VkSemaphoreCreateInfo semaphore_info{};
        semaphore_info.sType = VK_STRUCTURE_TYPE_SEMAPHORE_CREATE_INFO;
        r = vkCreateSemaphore(device_, &semaphore_info, nullptr, &slot.acquired);
        if (r != VK_SUCCESS) {
            return r;
        }
    }
    return VK_SUCCESS;
}

// Returns the first memory type whose bit is set in allowed and which has at least the wanted
// properties, or UINT32_MAX if there is none. With allowed 0b0110 and only type 2 device local,
// asking for device local memory skips type 0 by its bit and type 1 by its properties, and returns
// 2. A wanted of 0 accepts the first allowed type.
std::uint32_t VulkanDisplay::memory_type(std::uint32_t allowed,
                                         VkMemoryPropertyFlags wanted) const {
    VkPhysicalDeviceMemoryProperties properties;
    vkGetPhysicalDeviceMemoryProperties(physical_, &properties);
    for (std::uint32_t i = 0; i < properties.memoryTypeCount; ++i) {
        if ((allowed & (1u << i)) != 0 &&
            (properties.memoryTypes[i].propertyFlags & wanted) == wanted) {
            return i;
        }
    }
    return UINT32_MAX;
}

// (Re)makes the swapchain at the window's size and the kept picture with it; the old ones may
// still be in use by frames in flight, so the device is idle first.
VkResult VulkanDisplay::make_swapchain(int drawable_width, int drawable_height) {
    vkDeviceWaitIdle(device_);
    VkSurfaceCapabilitiesKHR caps{};
    VkResult r = vkGetPhysicalDeviceSurfaceCapabilitiesKHR(physical_, surface_, &caps);
    if (r != VK_SUCCESS) {
        return r;
    }
    // The picture reaches the window by a copy.
    if ((caps.supportedUsageFlags & VK_IMAGE_USAGE_TRANSFER_DST_BIT) == 0) {
        return VK_ERROR_FEATURE_NOT_PRESENT;
    }
    VkExtent2D extent = caps.currentExtent;
    // Some window systems, Wayland among them, report this value to say that the swapchain decides
    // the size. The drawable size is then used, held within the surface's limits: 5000 wide with a
    // maximum of 4096 becomes 4096. Otherwise the surface's own size has to be taken as it is.
    if (extent.width == UINT32_MAX) {
        extent.width = std::clamp(static_cast<std::uint32_t>(drawable_width),
                                  caps.minImageExtent.width, caps.maxImageExtent.width);
        extent.height = std::clamp(static_cast<std::uint32_t>(drawable_height),
                                   caps.minImageExtent.height, caps.maxImageExtent.height);
    }
    // Vulkan does not allow a swapchain with a zero side. Leaving here, before anything is created
    // or destroyed, keeps the old swapchain and picture whole.
    if (extent.width == 0 || extent.height == 0) {
        rebuild_ = true;  // minimised: try again once the window has a size
        return VK_SUCCESS;
    }
    // A maxImageCount of 0 means no limit, so it must not go into the minimum, or the request
    // would become 0. A surface minimum of 3 with no limit gives 3, and a minimum of 1 with a
    // maximum of 2 gives 2.
    std::uint32_t image_count = std::max(MIN_IMAGE_COUNT, caps.minImageCount);
    if (caps.maxImageCount > 0) {
        image_count = std::min(image_count, caps.maxImageCount);
    }
    VkSwapchainCreateInfoKHR info{};
    info.sType = VK_STRUCTURE_TYPE_SWAPCHAIN_CREATE_INFO_KHR;
    info.surface = surface_;
    info.minImageCount = image_count;
    info.imageFormat = surface_format_.format;
    info.imageColorSpace = surface_format_.colorSpace;
    info.imageExtent = extent;
    info.imageArrayLayers = 1;
    info.imageUsage = VK_IMAGE_USAGE_TRANSFER_DST_BIT;
    info.imageSharingMode = VK_SHARING_MODE_EXCLUSIVE;
    info.preTransform = (caps.supportedTransforms & VK_SURFACE_TRANSFORM_IDENTITY_BIT_KHR) != 0
                            ? VK_SURFACE_TRANSFORM_IDENTITY_BIT_KHR
                            : caps.currentTransform;
    info.compositeAlpha = VK_COMPOSITE_ALPHA_OPAQUE_BIT_KHR;
    // Takes the first mode the surface supports, opaque before the rest. Vulkan promises at least
    // one supported mode.
    for (const VkCompositeAlphaFlagBitsKHR alpha :
         {VK_COMPOSITE_ALPHA_OPAQUE_BIT_KHR, VK_COMPOSITE_ALPHA_INHERIT_BIT_KHR,
          VK_COMPOSITE_ALPHA_PRE_MULTIPLIED_BIT_KHR, VK_COMPOSITE_ALPHA_POST_MULTIPLIED_BIT_KHR}) {
        if ((caps.supportedCompositeAlpha & alpha) != 0) {
            info.compositeAlpha = alpha;
            break;
        }
    }
    info.presentMode = present_mode_;
    // Lets the window system skip pixels that are covered by other windows. That costs nothing
    // here, because window images are never read back: read_picture reads the kept picture.
    info.clipped = VK_TRUE;
    // The new swapchain takes over the surface from the old one, since a surface can have only one
    // in use. The old one is retired by the call even if creation fails.
    info.oldSwapchain = swapchain_;
    VkSwapchainKHR swapchain = VK_NULL_HANDLE;
    r = vkCreateSwapchainKHR(device_, &info, nullptr, &swapchain);
    // Done whether or not the new swapchain was made, because the old one can no longer give out
    // images. After a failure neither swapchain nor picture is left, and the error returned below
    // is what keeps present from using them.
    destroy_kept();
    destroy_swapchain_parts();
    if (swapchain_ != VK_NULL_HANDLE) {
        vkDestroySwapchainKHR(device_, swapchain_, nullptr);
    }
    swapchain_ = swapchain;
    if (r != VK_SUCCESS) {
        swapchain_ = VK_NULL_HANDLE;
        return r;
    }
    extent_ = extent;
    std::uint32_t count = 0;
    // Asked anew because the driver may make more images than the minimum requested.
    r = vkGetSwapchainImagesKHR(device_, swapchain_, &count, nullptr);
    if (r != VK_SUCCESS) {
        return r;
    }
    images_.resize(count);
    r = vkGetSwapchainImagesKHR(device_, swapchain_, &count, images_.data());
    if (r != VK_SUCCESS) {
        return r;
    }
    // There is one semaphore per image and not per slot, because a slot's fence says nothing about
    // when the window system has finished waiting on the semaphore. Getting the same image from
    // acquire again does. All start as null, so if one cannot be made, destroy_swapchain_parts can
    // still go through the whole list.
    complete_.assign(count, VK_NULL_HANDLE);
    for (VkSemaphore& semaphore : complete_) {
        VkSemaphoreCreateInfo semaphore_info{};
        semaphore_info.sType = VK_STRUCTURE_TYPE_SEMAPHORE_CREATE_INFO;
        r = vkCreateSemaphore(device_, &semaphore_info, nullptr, &semaphore);
        if (r != VK_SUCCESS) {
            return r;
        }
    }
    return make_kept();
}

// Makes the image, its memory, its view and its framebuffer, in that order, at the size in
// extent_. A failure part way leaves the earlier pieces in kept_ for destroy_kept.
VkResult VulkanDisplay::make_kept() {
    VkImageCreateInfo image_info{};
    image_info.sType = VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO;
    image_info.imageType = VK_IMAGE_TYPE_2D;
    image_info.format = surface_format_.format;
    image_info.extent = {extent_.width, extent_.height, 1};
    image_info.mipLevels = 1;
    image_info.arrayLayers = 1;
    image_info.samples = VK_SAMPLE_COUNT_1_BIT;
    image_info.tiling = VK_IMAGE_TILING_OPTIMAL;
    // Drawn into by the render pass, then copied from by record_copy_to and read_picture. Vulkan
    // allows only the uses named at creation.
    image_info.usage = VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT | VK_IMAGE_USAGE_TRANSFER_SRC_BIT;
    image_info.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
    image_info.initialLayout = VK_IMAGE_LAYOUT_UNDEFINED;
    VkResult r = vkCreateImage(device_, &image_info, nullptr, &kept_.image);
    if (r != VK_SUCCESS) {
        kept_.image = VK_NULL_HANDLE;
        return r;
    }
    VkMemoryRequirements needs;
    vkGetImageMemoryRequirements(device_, kept_.image, &needs);
    // The GPU's own memory is preferred, and any type the image allows will do otherwise. The
    // second search finds one, because Vulkan sets at least one bit in memoryTypeBits.
    std::uint32_t type = memory_type(needs.memoryTypeBits, VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT);
    if (type == UINT32_MAX) {
        type = memory_type(needs.memoryTypeBits, 0);
    }
    VkMemoryAllocateInfo allocate{};
    allocate.sType = VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO;
    allocate.allocationSize = needs.size;
    allocate.memoryTypeIndex = type;
    r = vkAllocateMemory(device_, &allocate, nullptr, &kept_.memory);
    if (r == VK_SUCCESS) {
        // The memory has to be bound before a view of the image can be made.
        r = vkBindImageMemory(device_, kept_.image, kept_.memory, 0);
    } else {
        kept_.memory = VK_NULL_HANDLE;
    }
    if (r != VK_SUCCESS) {
        return r;
    }
    VkImageViewCreateInfo view_info{};
    view_info.sType = VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO;
    view_info.image = kept_.image;
    view_info.viewType = VK_IMAGE_VIEW_TYPE_2D;
    view_info.format = surface_format_.format;
    view_info.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    r = vkCreateImageView(device_, &view_info, nullptr, &kept_.view);
    if (r != VK_SUCCESS) {
        kept_.view = VK_NULL_HANDLE;
        return r;
    }
    VkFramebufferCreateInfo framebuffer_info{};
    framebuffer_info.sType = VK_STRUCTURE_TYPE_FRAMEBUFFER_CREATE_INFO;
    framebuffer_info.renderPass = render_pass_;
    framebuffer_info.attachmentCount = 1;
    framebuffer_info.pAttachments = &kept_.view;
    framebuffer_info.width = extent_.width;
    framebuffer_info.height = extent_.height;
    framebuffer_info.layers = 1;
    r = vkCreateFramebuffer(device_, &framebuffer_info, nullptr, &kept_.framebuffer);
    if (r != VK_SUCCESS) {
        kept_.framebuffer = VK_NULL_HANDLE;
        return r;
    }
    // A new picture holds nothing yet: the next frame draws all of it.
    kept_.fresh = true;
    have_picture_ = false;
    damage_.forget();
    return VK_SUCCESS;
}

// Device idle (the caller's duty): nothing in flight reads the picture.
void VulkanDisplay::destroy_kept() {
    // The users go before what they use: framebuffer, view, image, then the memory behind it. Null
    // handles are ignored, so this also works on a half-made picture or on none. The reset below
    // makes a second call harmless.
    vkDestroyFramebuffer(device_, kept_.framebuffer, nullptr);
    vkDestroyImageView(device_, kept_.view, nullptr);
    vkDestroyImage(device_, kept_.image, nullptr);
    vkFreeMemory(device_, kept_.memory, nullptr);
    kept_ = KeptPicture{};
    have_picture_ = false;
}

// The images belong to the swapchain and go with it, so only the list of them is emptied. The
// semaphores are this class's own and are destroyed. As with destroy_kept, the device must be
// idle.
void VulkanDisplay::destroy_swapchain_parts() {
    for (VkSemaphore semaphore : complete_) {
        vkDestroySemaphore(device_, semaphore, nullptr);
    }
    complete_.clear();
    images_.clear();
}

// Uploads the atlas: once when the display opens, and again whenever it is baked anew.
bool VulkanDisplay::upload_fonts(DisplayError& error) {
    // The device is idle here (opening, or after rebuild_fonts waited), so slot 0 is free.
    VkCommandPool pool = slots_[0].pool;
    VkCommandBuffer buffer = slots_[0].buffer;
    VkCommandBufferBeginInfo begin{};
    begin.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO;
    begin.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
    VkResult r = vkResetCommandPool(device_, pool, 0);
    if (r == VK_SUCCESS) {
        r = vkBeginCommandBuffer(buffer, &begin);
    }
    if (r == VK_SUCCESS) {
        // Only records the copy from a staging buffer to the font image. Nothing reaches the GPU
        // before the submit below.
        ImGui_ImplVulkan_CreateFontsTexture(buffer);
        r = vkEndCommandBuffer(buffer);
    }
    if (r == VK_SUCCESS) {
        VkSubmitInfo submit{};
        submit.sType = VK_STRUCTURE_TYPE_SUBMIT_INFO;
        submit.commandBufferCount = 1;
        submit.pCommandBuffers = &buffer;
        // No fence is passed, because the wait for the whole device that follows covers this work.
        // That would be too slow for each frame, but fonts are uploaded rarely.
        r = vkQueueSubmit(queue_, 1, &submit, VK_NULL_HANDLE);
    }
    if (r == VK_SUCCESS) {
        r = vkDeviceWaitIdle(device_);
    }
    // Frees the staging buffer, which the GPU reads during the copy, so it has to come after the
    // wait.
    ImGui_ImplVulkan_DestroyFontUploadObjects();
    // The backend's calls return no VkResult, so a failure inside them shows only in the recorder.
    // An error from the direct calls above takes precedence.
    if (r == VK_SUCCESS && g_backend_failure != VK_SUCCESS) {
        r = g_backend_failure;
    }
    if (r != VK_SUCCESS) {
        return fail(error, "Could not upload the fonts to the graphics device", r);
    }
    return true;
}

// Redraws the rectangles of the kept picture that changed: each cleared to the window's fill,
// then the whole draw data drawn cut to it (the renderer's scissor follows the clip rectangles).
void VulkanDisplay::record_picture(VkCommandBuffer buffer, ImDrawData* draw_data) {
    // Runs once for each new picture. Coming from the undefined layout drops the contents, which
    // loses nothing, since make_kept also made damage_ forget and the first frame therefore draws
    // all of it.
    if (kept_.fresh) {
        VkImageMemoryBarrier barrier{};
        barrier.sType = VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER;
        barrier.oldLayout = VK_IMAGE_LAYOUT_UNDEFINED;
        barrier.newLayout = VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL;
        barrier.srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
        barrier.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
        barrier.image = kept_.image;
        barrier.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
        vkCmdPipelineBarrier(buffer, VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT,
                             VK_PIPELINE_STAGE_TRANSFER_BIT, 0, 0, nullptr, 0, nullptr, 1,
                             &barrier);
        kept_.fresh = false;
    }
    const int width = static_cast<int>(extent_.width);
    const int height = static_cast<int>(extent_.height);
    const std::vector<PixelRect> whole{PixelRect{0, 0, width, height}};
    // Lives while the picture is recorded: every clip rectangle on its scissor's whole pixels.
    const ClipsOnScissorPixels snapped(*draw_data, width, height,
                                       ScissorRule::ClampedCornerAndSize);
    const std::vector<PixelRect>& rects =
        partial_redraw_ ? damage_.update(*draw_data, width, height) : whole;
    // Counted even when nothing changed, so the totals show what partial redraw saves. A 1000 by
    // 500 window with one changed rectangle of 100 by 50 adds 500,000 shown and 5,000 redrawn. The
    // products are taken in 64 bits.
    ++count_.pictures;
    count_.pixels_shown += std::uint64_t{extent_.width} * extent_.height;
    for (const PixelRect& rect : rects) {
        count_.pixels_redrawn += static_cast<std::uint64_t>(rect.width) * rect.height;
    }
    // Leaves before the render pass, as there is no area to draw. The caller still records the
    // copy, because the acquired swapchain image does not hold the current picture.
    if (rects.empty()) {
        return;  // the kept picture is already this frame's
    }
    std::vector<VkClearRect> clears;
    clears.reserve(rects.size());
    // The bounds start inside out so that the first rectangle replaces them all. Rectangles at
    // (10, 20) sized 30 by 40 and at (100, 5) sized 50 by 10 give left 10, top 5, right 150 and
    // bottom 60, so the render area is 140 by 55 at (10, 5).
    int left = width;
    int top = height;
    int right = 0;
    int bottom = 0;
    for (const PixelRect& rect : rects) {
        VkClearRect clear{};
        clear.rect.offset = {rect.x, rect.y};
        clear.rect.extent = {static_cast<std::uint32_t>(rect.width),
                             static_cast<std::uint32_t>(rect.height)};
        clear.layerCount = 1;
        clears.push_back(clear);
        left = std::min(left, rect.x);
        top = std::min(top, rect.y);
        right = std::max(right, rect.x + rect.width);
        bottom = std::max(bottom, rect.y + rect.height);
    }
    VkRenderPassBeginInfo pass{};
    pass.sType = VK_STRUCTURE_TYPE_RENDER_PASS_BEGIN_INFO;
    pass.renderPass = render_pass_;
    pass.framebuffer = kept_.framebuffer;
    // Vulkan requires the cleared rectangles to lie within the render area, so it is the box
    // around them all. Pixels in the box but outside every rectangle are loaded and stored back
    // unchanged.
    pass.renderArea.offset = {left, top};
    pass.renderArea.extent = {static_cast<std::uint32_t>(right - left),
                              static_cast<std::uint32_t>(bottom - top)};
    vkCmdBeginRenderPass(buffer, &pass, VK_SUBPASS_CONTENTS_INLINE);
    VkClearAttachment fill{};
    fill.aspectMask = VK_IMAGE_ASPECT_COLOR_BIT;
    fill.colorAttachment = 0;
    // The palette holds 0 to 255 and Vulkan wants 0 to 1 for a UNORM format, so 51 becomes 0.2.
    // Alpha is fixed at 1, which keeps the picture opaque.
    fill.clearValue.color.float32[0] = CENTRAL_FILL.r / 255.0f;
    fill.clearValue.color.float32[1] = CENTRAL_FILL.g / 255.0f;
    fill.clearValue.color.float32[2] = CENTRAL_FILL.b / 255.0f;
    fill.clearValue.color.float32[3] = 1.0f;
    // The clear must come before the drawing: ImGui blends its shapes, and translucent ones would
    // otherwise pile up over the last frame's pixels.
    vkCmdClearAttachments(buffer, 1, &fill, static_cast<std::uint32_t>(clears.size()),
                          clears.data());
    // One pass for all the rectangles: the renderer's vertex and index buffers are written once
    // a call and read when the commands run, so a second call would overwrite the first's.
    ImGui_ImplVulkan_RenderDrawData(
        &cut_.cut(*draw_data, rects, partial_redraw_ ? &damage_ : nullptr), buffer);
    // Ending the pass returns the picture to the transfer source layout, which the copy that
    // follows names as its current one.
    vkCmdEndRenderPass(buffer);
}

// Copies the whole kept picture into the acquired swapchain image and readies it for showing.
void VulkanDisplay::record_copy_to(VkCommandBuffer buffer, VkImage target) {
    VkImageMemoryBarrier barrier{};
    barrier.sType = VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER;
    barrier.srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    barrier.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    barrier.image = target;
    barrier.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    // Its old contents are not needed: every pixel is copied over.
    barrier.oldLayout = VK_IMAGE_LAYOUT_UNDEFINED;
    barrier.newLayout = VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL;
    barrier.dstAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT;
    // The source stage is the transfer stage because present's submit waits for the acquire
    // semaphore there. The layout change thus follows that wait. Starting at the top of the pipe
    // would let it run before the window system had let go of the image.
    vkCmdPipelineBarrier(buffer, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT, 0,
                         0, nullptr, 0, nullptr, 1, &barrier);
    VkImageCopy region{};
    region.srcSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    region.dstSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    region.extent = {extent_.width, extent_.height, 1};
    // The whole picture is copied even if one rectangle changed, since the swapchain hands out its
    // images in turn and this one may be several frames old.
    vkCmdCopyImage(buffer, kept_.image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, target,
                   VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &region);
    barrier.oldLayout = VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL;
    barrier.newLayout = VK_IMAGE_LAYOUT_PRESENT_SRC_KHR;
    barrier.srcAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT;
    // No access is named for the reader, because the window system waits on the semaphore
    // signalled by the submit, and that makes the pixels visible to it.
    barrier.dstAccessMask = 0;
    vkCmdPipelineBarrier(buffer, VK_PIPELINE_STAGE_TRANSFER_BIT,
                         VK_PIPELINE_STAGE_BOTTOM_OF_PIPE_BIT, 0, 0, nullptr, 0, nullptr, 1,
                         &barrier);
}

// Waits for the slot, acquires an image, records drawing and copy, submits, and queues the image
// for showing. True means the window can go on, even if nothing was shown. False means a failure
// described in error.
bool VulkanDisplay::present(ImDrawData* draw_data, DisplayError& error) {
    if (rebuild_failure_ != VK_SUCCESS) {
        return fail(error, "Vulkan could not remake the window images", rebuild_failure_);
    }
    if (rebuild_ || draw_data->DisplaySize.x <= 0 || draw_data->DisplaySize.y <= 0) {
        return true;  // minimised, or waiting for the swapchain to be rebuilt at the next frame
    }
    FrameSlot& slot = slots_[slot_index_];
    // The slot's last frame must be done: its command buffer and the renderer's vertex buffers
    // it used are written again below.
    VkResult r = vkWaitForFences(device_, 1, &slot.fence, VK_TRUE, UINT64_MAX);
    if (r != VK_SUCCESS) {
        return fail(error, "Vulkan could not prepare a frame", r);
    }
    std::uint32_t image_index = 0;
    r = vkAcquireNextImageKHR(device_, swapchain_, UINT64_MAX, slot.acquired, VK_NULL_HANDLE,
                              &image_index);
    // No image was acquired and the semaphore was not signalled, so the slot can be used again as
    // it is. Leaving before record_picture also matters: damage_ has not yet taken this frame as
    // drawn, so its changes are still found next time.
    if (r == VK_ERROR_OUT_OF_DATE_KHR) {
        rebuild_ = true;
        return true;
    }
    // A suboptimal image is still acquired and its semaphore signalled: show it, then rebuild.
    const bool suboptimal = r == VK_SUBOPTIMAL_KHR;
    if (r != VK_SUCCESS && !suboptimal) {
        return fail(error, "Vulkan could not get the next window image", r);
    }
    // Allowed only because the fence wait above showed that the GPU has finished this slot's
    // commands.
    r = vkResetCommandPool(device_, slot.pool, 0);
    VkCommandBufferBeginInfo begin{};
    begin.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO;
    begin.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
    if (r == VK_SUCCESS) {
        r = vkBeginCommandBuffer(slot.buffer, &begin);
    }
    if (r != VK_SUCCESS) {
        return fail(error, "Vulkan could not prepare a frame", r);
    }
    record_picture(slot.buffer, draw_data);
    record_copy_to(slot.buffer, images_[image_index]);

    // Chosen by image and not by slot, as the two run independently: slot 0 may be given image 2.
    VkSemaphore complete = complete_[image_index];
    // The first commands to touch the swapchain image are the barrier and copy of record_copy_to,
    // both in the transfer stage, so the wait for the image is placed there.
    const VkPipelineStageFlags wait_stage = VK_PIPELINE_STAGE_TRANSFER_BIT;
    VkSubmitInfo submit{};
    submit.sType = VK_STRUCTURE_TYPE_SUBMIT_INFO;
    submit.waitSemaphoreCount = 1;
    submit.pWaitSemaphores = &slot.acquired;
    submit.pWaitDstStageMask = &wait_stage;
    submit.commandBufferCount = 1;
    submit.pCommandBuffers = &slot.buffer;
    submit.signalSemaphoreCount = 1;
    submit.pSignalSemaphores = &complete;
    r = vkEndCommandBuffer(slot.buffer);
    if (r == VK_SUCCESS) {
        // Reset only now, with the submit that will signal it next. Had it been reset before the
        // acquire, the early return for an outdated swapchain would leave it unsignalled, and the
        // next wait on this slot would never end.
        r = vkResetFences(device_, 1, &slot.fence);
    }
    if (r == VK_SUCCESS) {
        r = vkQueueSubmit(queue_, 1, &submit, slot.fence);
    }
    // Catches what failed inside the renderer while record_picture ran, such as making a vertex
    // buffer. The recorder keeps its value, so later presents would fail too until the renderer is
    // started again.
    if (r == VK_SUCCESS && g_backend_failure != VK_SUCCESS) {
        r = g_backend_failure;
    }
    if (r != VK_SUCCESS) {
        return fail(error, "Vulkan failed while drawing", r);
    }
    // From here on read_picture has something to read. The ring then moves on, 0 to 1 and 1 back
    // to 0, so the next frame waits for the older of the two.
    have_picture_ = true;
    slot_index_ = (slot_index_ + 1) % FRAMES_IN_FLIGHT;

    VkPresentInfoKHR info{};
    info.sType = VK_STRUCTURE_TYPE_PRESENT_INFO_KHR;
    // The image may be shown only after its copy is finished, which the submit signals through
    // this semaphore.
    info.waitSemaphoreCount = 1;
    info.pWaitSemaphores = &complete;
    info.swapchainCount = 1;
    info.pSwapchains = &swapchain_;
    info.pImageIndices = &image_index;
    r = vkQueuePresentKHR(queue_, &info);
    // Neither code ends the window: the swapchain is remade at the next begin_frame. The
    // suboptimal answer from the acquire is included, because this call may itself report success.
    if (r == VK_ERROR_OUT_OF_DATE_KHR || r == VK_SUBOPTIMAL_KHR || suboptimal) {
        rebuild_ = true;
        return true;
    }
    if (r != VK_SUCCESS) {
        return fail(error, "Vulkan could not show the frame", r);
    }
    return true;
}

// Copies the kept picture through a buffer the CPU can read and returns it as tightly packed RGBA
// rows from the top. On false the three outputs are untouched. It waits for the device to be idle
// twice, so it stalls drawing and is not meant for each frame. The command pool is its own, which
// leaves the frame slots as they were.
bool VulkanDisplay::read_picture(std::vector<std::uint8_t>& rgba, int& width, int& height) {
    const VkFormat format = surface_format_.format;
    // The size and the byte swap below assume four bytes a pixel, so the three-byte formats that
    // init may have chosen are refused.
    if (!have_picture_ ||
        (format != VK_FORMAT_B8G8R8A8_UNORM && format != VK_FORMAT_R8G8B8A8_UNORM)) {
        return false;
    }
    // A 1280 by 720 picture needs 3,686,400 bytes. The braces widen the first factor, so the
    // product is computed in 64 bits.
    const VkDeviceSize size = VkDeviceSize{extent_.width} * extent_.height * 4;
    VkBuffer host = VK_NULL_HANDLE;
    VkDeviceMemory memory = VK_NULL_HANDLE;
    VkCommandPool pool = VK_NULL_HANDLE;
    VkCommandBuffer buffer = VK_NULL_HANDLE;
    bool read = false;
    // Every frame submitted has finished: the picture holds the last one presented.
    VkResult r = vkDeviceWaitIdle(device_);
    VkBufferCreateInfo buffer_info{};
    buffer_info.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
    buffer_info.size = size;
    buffer_info.usage = VK_BUFFER_USAGE_TRANSFER_DST_BIT;
    buffer_info.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
    // From here each step runs only if all before it succeeded. No step returns early, so the
    // clean-up at the end is reached in every case.
    if (r == VK_SUCCESS) {
        r = vkCreateBuffer(device_, &buffer_info, nullptr, &host);
    }
    if (r == VK_SUCCESS) {
        VkMemoryRequirements needs;
        vkGetBufferMemoryRequirements(device_, host, &needs);
        VkMemoryAllocateInfo allocate{};
        allocate.sType = VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO;
        allocate.allocationSize = needs.size;
        // Host coherent memory is asked for so that the mapped bytes can be read without
        // vkInvalidateMappedMemoryRanges.
        allocate.memoryTypeIndex =
            memory_type(needs.memoryTypeBits,
                        VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT);
        r = allocate.memoryTypeIndex == UINT32_MAX
                ? VK_ERROR_FEATURE_NOT_PRESENT
                : vkAllocateMemory(device_, &allocate, nullptr, &memory);
    }
    if (r == VK_SUCCESS) {
        r = vkBindBufferMemory(device_, host, memory, 0);
    }
    VkCommandPoolCreateInfo pool_info{};
    pool_info.sType = VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO;
    pool_info.queueFamilyIndex = family_;
    if (r == VK_SUCCESS) {
        r = vkCreateCommandPool(device_, &pool_info, nullptr, &pool);
    }
    if (r == VK_SUCCESS) {
        VkCommandBufferAllocateInfo allocate{};
        allocate.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO;
        allocate.commandPool = pool;
        allocate.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
        allocate.commandBufferCount = 1;
        r = vkAllocateCommandBuffers(device_, &allocate, &buffer);
    }
    if (r == VK_SUCCESS) {
        VkCommandBufferBeginInfo begin{};
        begin.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO;
        begin.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
        r = vkBeginCommandBuffer(buffer, &begin);
    }
    if (r == VK_SUCCESS) {
        // The picture stays in its copy-from layout between frames.
        VkBufferImageCopy region{};
        // The buffer row length is left at 0, which Vulkan takes as rows packed without gaps, so
        // row y starts at byte y * width * 4.
        region.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
        region.imageExtent = {extent_.width, extent_.height, 1};
        vkCmdCopyImageToBuffer(buffer, kept_.image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, host, 1,
                               &region);
        // Waiting for the device shows that the copy is over but does not by itself make its bytes
        // visible to the CPU. This barrier does.
        VkMemoryBarrier barrier{};
        barrier.sType = VK_STRUCTURE_TYPE_MEMORY_BARRIER;
        barrier.srcAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT;
        barrier.dstAccessMask = VK_ACCESS_HOST_READ_BIT;
        vkCmdPipelineBarrier(buffer, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_HOST_BIT, 0,
                             1, &barrier, 0, nullptr, 0, nullptr);
        r = vkEndCommandBuffer(buffer);
    }
    if (r == VK_SUCCESS) {
        VkSubmitInfo submit{};
        submit.sType = VK_STRUCTURE_TYPE_SUBMIT_INFO;
        submit.commandBufferCount = 1;
        submit.pCommandBuffers = &buffer;
        r = vkQueueSubmit(queue_, 1, &submit, VK_NULL_HANDLE);
    }
    if (r == VK_SUCCESS) {
        r = vkDeviceWaitIdle(device_);
    }
    void* mapped = nullptr;
    if (r == VK_SUCCESS) {
        r = vkMapMemory(device_, memory, 0, size, 0, &mapped);
    }
    if (r == VK_SUCCESS) {
        const auto* bytes = static_cast<const std::uint8_t*>(mapped);
        // Copied out before the unmapping, after which the pointer is no longer valid.
        rgba.assign(bytes, bytes + size);
        vkUnmapMemory(device_, memory);
        if (format == VK_FORMAT_B8G8R8A8_UNORM) {
            // Swaps blue and red and leaves green and alpha: the bytes 10, 20, 30, 255 become 30,
            // 20, 10, 255.
            for (std::size_t i = 0; i + 3 < rgba.size(); i += 4) {
                std::swap(rgba[i], rgba[i + 2]);
            }
        }
        width = static_cast<int>(extent_.width);
        height = static_cast<int>(extent_.height);
        read = true;
    }
    // Reached on success and failure alike. Whatever was not made is still null and ignored, and
    // the pool takes its command buffer with it.
    vkDestroyCommandPool(device_, pool, nullptr);
    vkFreeMemory(device_, memory, nullptr);
    vkDestroyBuffer(device_, host, nullptr);
    return read;
}

}  // namespace

// Returns null with the error filled in if the window or any Vulkan step fails.
std::unique_ptr<Display> open_vulkan_display(const WindowOptions& options, DisplayError& error) {
    SDL_Window* window = create_sdl_window(options, SDL_WINDOW_VULKAN, error);
    if (window == nullptr) {
        return nullptr;
    }
    // The display owns the window from here on. If init fails, leaving the function destroys the
    // display, and its destructor removes the window along with whatever had been made.
    auto display = std::make_unique<VulkanDisplay>(window, options.partial_redraw);
    if (!display->init(error)) {
        return nullptr;
    }
    return display;
}

}  // namespace clatterbox
