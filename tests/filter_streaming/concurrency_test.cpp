// A long stream decodes on a streaming thread while other threads take snapshots,
// send quality messages, flip the two switches and register and unregister the sample callback.
// Run under ThreadSanitizer, no data race may be reported.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <thread>

#include "streaming_helpers.h"

namespace {

using namespace vtstream;

void CountingCallback(void *context, SampleCallbackInfo *info)
{
    if (info->pPlane[0])
        static_cast<std::atomic<int> *>(context)->fetch_add(1);
}

TEST(Concurrency, SnapshotsSwitchesAndQualityWhileStreaming)
{
    VTEST_REQUIRE_FIXTURES();
    const std::vector<uint8_t> one = vtest::ReadFile(vtest::GeneratedStream("cabac_main_b").path);
    std::vector<uint8_t> bytes;
    for (int i = 0; i < 10; ++i)
        bytes.insert(bytes.end(), one.begin(), one.end());

    SourceConfig config = ManualSource(Chunking::Random);
    config.minChunk = 100;
    config.maxChunk = 5000;
    Chain chain(bytes, config, SinkFor(Layout::YUY2));
    ASSERT_TRUE(chain.ok()) << chain.error;
    std::atomic<int> callbacks{0};

    std::atomic<bool> stop{false};
    std::atomic<int> snapshots{0};
    const std::string path = testing::TempDir() + "vantrel_concurrency_" + std::to_string(getpid()) + ".bmp";
    std::thread snapshotter([&] {
        while (!stop) {
            BITMAPINFOHEADER bih;
            if (chain.filter->GetCurrentImage(&bih, nullptr) == S_OK) {
                std::vector<uint8_t> bits(bih.biSizeImage);
                if (chain.filter->GetCurrentImage(&bih, bits.data()) == S_OK && bits.size() == bih.biSizeImage)
                    ++snapshots;
            }
            chain.filter->SaveCurrentImage(path.c_str());
        }
    });
    std::atomic<int> messages{0};
    std::thread quality([&] {
        const REFERENCE_TIME late[] = {0, 2000000, 5000000, 500000};
        for (int i = 0; !stop; ++i) {
            chain.sink->SendQuality(late[i % 4]);
            ++messages;
            std::this_thread::yield();
        }
    });
    std::thread switches([&] {
        for (int i = 0; !stop; ++i) {
            chain.filter->SetDeinterlace(i & 1);
            LONG half = (i / 64) & 1;
            chain.filter->AccessProperty(KOV_PROPERTY_HALF_SIZE, TRUE, &half, 0, 0, 0);
            chain.filter->SetSampleCallback(&callbacks, (i & 2) ? CountingCallback : nullptr, nullptr);
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    });

    ASSERT_EQ(S_OK, chain.Run());
    // The streaming thread. Every few samples it waits (a while at most) until the other threads
    // have made progress, so that their calls fall inside the decoding also on a loaded machine.
    std::thread streaming([&] {
        for (int n = 1; chain.source->DeliverNext() != S_FALSE; ++n) {
            if (n % 40 != 0)
                continue;
            const int s0 = snapshots, m0 = messages;
            for (int wait = 0; wait < 2000 && (snapshots == s0 || messages == m0); ++wait)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        chain.source->SendEndOfStream();
    });
    streaming.join();
    stop = true;
    snapshotter.join();
    quality.join();
    switches.join();
    EXPECT_EQ(S_OK, chain.Stop());
    std::remove(path.c_str());

    EXPECT_GT(chain.sink->SampleCount(), 50u);
    EXPECT_GT(snapshots.load(), 0);
    for (HRESULT hr : chain.source->Results())
        EXPECT_EQ(S_OK, hr);
}

}  // namespace
