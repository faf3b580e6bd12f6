// The Vulkan display path, which stands behind --direct3d on Linux: an SDL Vulkan window, one
// device and queue, and ImGui's Vulkan renderer with its helper swapchain (precompiled SPIR-V).
#include <SDL.h>
#include <SDL_vulkan.h>
#include <imgui.h>
#include <imgui_impl_sdl.h>
#include <imgui_impl_vulkan.h>
#include <vulkan/vulkan.h>

#include <cstdint>
#include <string>
#include <vector>

#include "ui/palette.h"
#include "window/display.h"

namespace clatterbox {

namespace {

constexpr std::uint32_t MIN_IMAGE_COUNT = 2;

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
        default:
            return "VkResult " + std::to_string(static_cast<int>(result));
    }
}

// ImGui's Vulkan backend reports through a plain function pointer: keep the first failure here and
// look at it after each step. Window thread only.
VkResult g_backend_failure = VK_SUCCESS;

void record_backend_result(VkResult result) {
    if (result < 0 && g_backend_failure == VK_SUCCESS) {
        g_backend_failure = result;
    }
}

class VulkanDisplay final : public Display {
  public:
    explicit VulkanDisplay(SDL_Window* window) : window_(window) {}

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
        if (swapchain_ready_) {
            ImGui_ImplVulkanH_DestroyWindow(instance_, device_, &wd_, nullptr);
        } else if (wd_.Surface != VK_NULL_HANDLE) {
            vkDestroySurfaceKHR(instance_, wd_.Surface, nullptr);
        }
        if (pool_ != VK_NULL_HANDLE) {
            vkDestroyDescriptorPool(device_, pool_, nullptr);
        }
        if (device_ != VK_NULL_HANDLE) {
            vkDestroyDevice(device_, nullptr);
        }
        if (instance_ != VK_NULL_HANDLE) {
            vkDestroyInstance(instance_, nullptr);
        }
        SDL_DestroyWindow(window_);
    }

    bool init(DisplayError& error);

    SDL_Window* window() const override { return window_; }

    void begin_frame() override {
        if (rebuild_) {
            int width = 0;
            int height = 0;
            SDL_Vulkan_GetDrawableSize(window_, &width, &height);
            if (width > 0 && height > 0) {
                ImGui_ImplVulkan_SetMinImageCount(MIN_IMAGE_COUNT);
                ImGui_ImplVulkanH_CreateOrResizeWindow(instance_, physical_, device_, &wd_, family_,
                                                       nullptr, width, height, MIN_IMAGE_COUNT);
                wd_.FrameIndex = 0;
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
        ImGui_ImplVulkan_Shutdown();
        vkResetDescriptorPool(device_, pool_, 0);
        g_backend_failure = VK_SUCCESS;
        init_.ImageCount = wd_.ImageCount;
        renderer_ready_ = ImGui_ImplVulkan_Init(&init_, wd_.RenderPass);
        if (!renderer_ready_ || g_backend_failure != VK_SUCCESS) {
            return fail(error, "The Vulkan renderer could not be set up again",
                        g_backend_failure != VK_SUCCESS ? g_backend_failure
                                                        : VK_ERROR_INITIALIZATION_FAILED);
        }
        return upload_fonts(error);
    }

  private:
    bool fail(DisplayError& error, const std::string& what, VkResult result) {
        const std::string text = what + " (" + vk_result_text(result) + ")";
        error = DisplayError{text, "Vulkan: " + text};
        return false;
    }
    bool upload_fonts(DisplayError& error);

    SDL_Window* window_;
    VkInstance instance_ = VK_NULL_HANDLE;
    VkPhysicalDevice physical_ = VK_NULL_HANDLE;
    VkDevice device_ = VK_NULL_HANDLE;
    std::uint32_t family_ = UINT32_MAX;
    VkQueue queue_ = VK_NULL_HANDLE;
    VkDescriptorPool pool_ = VK_NULL_HANDLE;
    ImGui_ImplVulkanH_Window wd_;
    ImGui_ImplVulkan_InitInfo init_{};
    bool swapchain_ready_ = false;
    bool platform_ready_ = false;
    bool renderer_ready_ = false;
    bool rebuild_ = false;
};

bool VulkanDisplay::init(DisplayError& error) {
    unsigned count = 0;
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
    app_info.apiVersion = VK_API_VERSION_1_0;
    VkInstanceCreateInfo instance_info{};
    instance_info.sType = VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO;
    instance_info.pApplicationInfo = &app_info;
    instance_info.enabledExtensionCount = count;
    instance_info.ppEnabledExtensionNames = extensions.data();
    if (VkResult r = vkCreateInstance(&instance_info, nullptr, &instance_); r != VK_SUCCESS) {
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
    wd_.Surface = surface;

    std::uint32_t family_count = 0;
    vkGetPhysicalDeviceQueueFamilyProperties(physical_, &family_count, nullptr);
    std::vector<VkQueueFamilyProperties> families(family_count);
    vkGetPhysicalDeviceQueueFamilyProperties(physical_, &family_count, families.data());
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

    const VkFormat formats[] = {VK_FORMAT_B8G8R8A8_UNORM, VK_FORMAT_R8G8B8A8_UNORM,
                                VK_FORMAT_B8G8R8_UNORM, VK_FORMAT_R8G8B8_UNORM};
    wd_.SurfaceFormat = ImGui_ImplVulkanH_SelectSurfaceFormat(physical_, surface, formats, 4,
                                                              VK_COLORSPACE_SRGB_NONLINEAR_KHR);
    // FIFO is the one mode every driver has, and it waits for the display like vertical sync.
    const VkPresentModeKHR modes[] = {VK_PRESENT_MODE_FIFO_KHR};
    wd_.PresentMode = ImGui_ImplVulkanH_SelectPresentMode(physical_, surface, modes, 1);
    int width = 0;
    int height = 0;
    SDL_Vulkan_GetDrawableSize(window_, &width, &height);
    g_backend_failure = VK_SUCCESS;
    ImGui_ImplVulkanH_CreateOrResizeWindow(instance_, physical_, device_, &wd_, family_, nullptr,
                                           width, height, MIN_IMAGE_COUNT);
    swapchain_ready_ = true;

    platform_ready_ = ImGui_ImplSDL2_InitForVulkan(window_);
    init_.Instance = instance_;
    init_.PhysicalDevice = physical_;
    init_.Device = device_;
    init_.QueueFamily = family_;
    init_.Queue = queue_;
    init_.DescriptorPool = pool_;
    init_.MinImageCount = MIN_IMAGE_COUNT;
    init_.ImageCount = wd_.ImageCount;
    init_.CheckVkResultFn = record_backend_result;
    renderer_ready_ = ImGui_ImplVulkan_Init(&init_, wd_.RenderPass);
    if (!platform_ready_ || !renderer_ready_ || g_backend_failure != VK_SUCCESS) {
        return fail(
            error, "The Vulkan renderer could not be set up",
            g_backend_failure != VK_SUCCESS ? g_backend_failure : VK_ERROR_INITIALIZATION_FAILED);
    }
    return upload_fonts(error);
}

// Uploads the atlas: once when the display opens, and again whenever it is baked anew.
bool VulkanDisplay::upload_fonts(DisplayError& error) {
    VkCommandPool pool = wd_.Frames[wd_.FrameIndex].CommandPool;
    VkCommandBuffer buffer = wd_.Frames[wd_.FrameIndex].CommandBuffer;
    VkCommandBufferBeginInfo begin{};
    begin.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO;
    begin.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
    VkResult r = vkResetCommandPool(device_, pool, 0);
    if (r == VK_SUCCESS) {
        r = vkBeginCommandBuffer(buffer, &begin);
    }
    if (r == VK_SUCCESS) {
        ImGui_ImplVulkan_CreateFontsTexture(buffer);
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
    ImGui_ImplVulkan_DestroyFontUploadObjects();
    if (r == VK_SUCCESS && g_backend_failure != VK_SUCCESS) {
        r = g_backend_failure;
    }
    if (r != VK_SUCCESS) {
        return fail(error, "Could not upload the fonts to the graphics device", r);
    }
    return true;
}

bool VulkanDisplay::present(ImDrawData* draw_data, DisplayError& error) {
    if (rebuild_ || draw_data->DisplaySize.x <= 0 || draw_data->DisplaySize.y <= 0) {
        return true;  // minimised, or waiting for the swapchain to be rebuilt at the next frame
    }
    wd_.ClearValue.color.float32[0] = CENTRAL_FILL.r / 255.0f;
    wd_.ClearValue.color.float32[1] = CENTRAL_FILL.g / 255.0f;
    wd_.ClearValue.color.float32[2] = CENTRAL_FILL.b / 255.0f;
    wd_.ClearValue.color.float32[3] = 1.0f;

    VkSemaphore acquired = wd_.FrameSemaphores[wd_.SemaphoreIndex].ImageAcquiredSemaphore;
    VkSemaphore complete = wd_.FrameSemaphores[wd_.SemaphoreIndex].RenderCompleteSemaphore;
    VkResult r = vkAcquireNextImageKHR(device_, wd_.Swapchain, UINT64_MAX, acquired, VK_NULL_HANDLE,
                                       &wd_.FrameIndex);
    if (r == VK_ERROR_OUT_OF_DATE_KHR || r == VK_SUBOPTIMAL_KHR) {
        rebuild_ = true;
        return true;
    }
    if (r != VK_SUCCESS) {
        return fail(error, "Vulkan could not get the next window image", r);
    }
    ImGui_ImplVulkanH_Frame& frame = wd_.Frames[wd_.FrameIndex];
    r = vkWaitForFences(device_, 1, &frame.Fence, VK_TRUE, UINT64_MAX);
    if (r == VK_SUCCESS) {
        r = vkResetFences(device_, 1, &frame.Fence);
    }
    if (r == VK_SUCCESS) {
        r = vkResetCommandPool(device_, frame.CommandPool, 0);
    }
    VkCommandBufferBeginInfo begin{};
    begin.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO;
    begin.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
    if (r == VK_SUCCESS) {
        r = vkBeginCommandBuffer(frame.CommandBuffer, &begin);
    }
    if (r != VK_SUCCESS) {
        return fail(error, "Vulkan could not prepare a frame", r);
    }
    VkRenderPassBeginInfo pass{};
    pass.sType = VK_STRUCTURE_TYPE_RENDER_PASS_BEGIN_INFO;
    pass.renderPass = wd_.RenderPass;
    pass.framebuffer = frame.Framebuffer;
    pass.renderArea.extent.width = static_cast<std::uint32_t>(wd_.Width);
    pass.renderArea.extent.height = static_cast<std::uint32_t>(wd_.Height);
    pass.clearValueCount = 1;
    pass.pClearValues = &wd_.ClearValue;
    vkCmdBeginRenderPass(frame.CommandBuffer, &pass, VK_SUBPASS_CONTENTS_INLINE);
    ImGui_ImplVulkan_RenderDrawData(draw_data, frame.CommandBuffer);
    vkCmdEndRenderPass(frame.CommandBuffer);

    const VkPipelineStageFlags wait_stage = VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT;
    VkSubmitInfo submit{};
    submit.sType = VK_STRUCTURE_TYPE_SUBMIT_INFO;
    submit.waitSemaphoreCount = 1;
    submit.pWaitSemaphores = &acquired;
    submit.pWaitDstStageMask = &wait_stage;
    submit.commandBufferCount = 1;
    submit.pCommandBuffers = &frame.CommandBuffer;
    submit.signalSemaphoreCount = 1;
    submit.pSignalSemaphores = &complete;
    r = vkEndCommandBuffer(frame.CommandBuffer);
    if (r == VK_SUCCESS) {
        r = vkQueueSubmit(queue_, 1, &submit, frame.Fence);
    }
    if (r == VK_SUCCESS && g_backend_failure != VK_SUCCESS) {
        r = g_backend_failure;
    }
    if (r != VK_SUCCESS) {
        return fail(error, "Vulkan failed while drawing", r);
    }

    VkPresentInfoKHR info{};
    info.sType = VK_STRUCTURE_TYPE_PRESENT_INFO_KHR;
    info.waitSemaphoreCount = 1;
    info.pWaitSemaphores = &complete;
    info.swapchainCount = 1;
    info.pSwapchains = &wd_.Swapchain;
    info.pImageIndices = &wd_.FrameIndex;
    r = vkQueuePresentKHR(queue_, &info);
    if (r == VK_ERROR_OUT_OF_DATE_KHR || r == VK_SUBOPTIMAL_KHR) {
        rebuild_ = true;
        return true;
    }
    if (r != VK_SUCCESS) {
        return fail(error, "Vulkan could not show the frame", r);
    }
    wd_.SemaphoreIndex = (wd_.SemaphoreIndex + 1) % wd_.ImageCount;
    return true;
}

}  // namespace

std::unique_ptr<Display> open_vulkan_display(const WindowOptions& options, DisplayError& error) {
    SDL_Window* window = create_sdl_window(options, SDL_WINDOW_VULKAN, error);
    if (window == nullptr) {
        return nullptr;
    }
    auto display = std::make_unique<VulkanDisplay>(window);
    if (!display->init(error)) {
        return nullptr;
    }
    return display;
}

}  // namespace clatterbox
