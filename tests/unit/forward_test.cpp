// Event forwarding against a stand-in VM that can hold a forward's thread
// inside its attach or its detach, as HotSpot does while it ends.
#include "support.h"

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "jvm/jvm.h"

using namespace kvtest;

namespace {

/* A gate that a fake VM call waits at until the test opens it. */
struct Gate {
    std::mutex mutex;
    std::condition_variable changed;
    bool closed = false;
    bool reached = false;

    void Pass()
    {
        std::unique_lock<std::mutex> lock(mutex);
        reached = true;
        changed.notify_all();
        changed.wait(lock, [this] { return !closed; });
    }
    void Open()
    {
        std::lock_guard<std::mutex> guard(mutex);
        closed = false;
        changed.notify_all();
    }
    bool WaitReached()
    {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, std::chrono::seconds(10), [this] { return reached; });
    }
};

/* What the fake VM saw. */
struct FakeVm {
    Gate attach;
    Gate detach;
    jint attachResult = JNI_OK;
    std::atomic<int> attaches{0};
    std::atomic<int> detaches{0};
    std::atomic<int> dispatched{0};  /* CallVoidMethod calls */
    std::atomic<jint> code{0};
};
FakeVm *Vm = nullptr;

jobject TheManager = reinterpret_cast<jobject>(0x1000);
jclass TheClass = reinterpret_cast<jclass>(0x2000);
jmethodID TheMethod = reinterpret_cast<jmethodID>(0x3000);

JNINativeInterface_ EnvTable;
JNIEnv_ TheEnv;
JNIInvokeInterface_ VmTable;
JavaVM_ TheVm;

jint JNICALL Attach(JavaVM *, void **env, void *)
{
    Vm->attaches++;
    Vm->attach.Pass();
    *env = &TheEnv;
    return Vm->attachResult;
}

jint JNICALL Detach(JavaVM *)
{
    Vm->detaches++;
    Vm->detach.Pass();
    return JNI_OK;
}

jclass JNICALL GetObjectClass(JNIEnv *, jobject) { return TheClass; }
jmethodID JNICALL GetMethodID(JNIEnv *, jclass, const char *, const char *) { return TheMethod; }
jboolean JNICALL ExceptionCheck(JNIEnv *) { return JNI_FALSE; }

void JNICALL CallVoidMethodV(JNIEnv *, jobject, jmethodID, va_list args)
{
    Vm->code = va_arg(args, jint);
    Vm->dispatched++;
}

class Forward : public HostTest {
protected:
    void SetUp() override
    {
        HostTest::SetUp();
        vm_.reset(new FakeVm);
        Vm = vm_.get();
        EnvTable = JNINativeInterface_{};
        EnvTable.GetObjectClass = GetObjectClass;
        EnvTable.GetMethodID = GetMethodID;
        EnvTable.ExceptionCheck = ExceptionCheck;
        EnvTable.CallVoidMethodV = CallVoidMethodV;
        TheEnv.functions = &EnvTable;
        VmTable = JNIInvokeInterface_{};
        VmTable.AttachCurrentThread = Attach;
        VmTable.DetachCurrentThread = Detach;
        TheVm.functions = &VmTable;

        AcquireSRWLockExclusive(&HostState.vmGate);
        HostState.vm = &TheVm;
        HostState.vmPhase = VmRunning;
        HostState.eventManager = TheManager;
        ReleaseSRWLockExclusive(&HostState.vmGate);
    }
    void TearDown() override
    {
        Vm->attach.Open();
        Vm->detach.Open();
        HostTest::TearDown();
        EXPECT_EQ(LiveBlocks(), 0) << "a forward's request was not freed";
    }

    /* What the launcher does once DestroyJavaVM has returned. */
    static void MarkVmGone()
    {
        AcquireSRWLockExclusive(&HostState.vmGate);
        HostState.vmPhase = VmGone;
        HostState.eventManager = nullptr;
        WakeAllConditionVariable(&HostState.vmChanged);
        ReleaseSRWLockExclusive(&HostState.vmGate);
    }

    std::unique_ptr<FakeVm> vm_;
};

/* The forward is over once Java has handled the event: a detach that never
 * ends does not hold it up. */
TEST_F(Forward, EndsWhenJavaHasHandledTheEventNotAfterTheDetach)
{
    Vm->detach.closed = true;
    ForwardEvent(HostEventStop);
    EXPECT_EQ(Vm->dispatched, 1);
    EXPECT_EQ(Vm->code, (jint)HostEventStop);
    ASSERT_TRUE(Vm->detach.WaitReached());
    EXPECT_EQ(winsim_running_thread_count(), 1) << "the worker waits inside its detach";
}

/* A worker held inside its attach (the VM's final teardown) keeps its
 * caller waiting only until the VM is marked gone; nothing reaches Java. */
TEST_F(Forward, EndsWhenTheVmHasGoneWhileTheAttachHangs)
{
    std::atomic<bool> gone{false};
    std::atomic<bool> returnedAfterGone{false};
    Vm->attach.closed = true;
    Vm->attachResult = JNI_ERR;
    std::thread caller([&] {
        ForwardEvent(HostEventClose);
        returnedAfterGone = gone.load();
    });
    ASSERT_TRUE(Vm->attach.WaitReached());
    gone = true;
    MarkVmGone();
    caller.join();
    EXPECT_TRUE(returnedAfterGone) << "the forward ended before the VM had gone";

    Vm->attach.Open();
    ASSERT_TRUE(winsim_wait_threads(10000));
    EXPECT_EQ(Vm->dispatched, 0);
    EXPECT_EQ(Vm->detaches, 0);
}

/* Without its request or its thread, a forward forwards nothing and returns. */
TEST_F(Forward, NothingIsForwardedWithoutARequestOrAThread)
{
    for (const char *call : {"GlobalAlloc", "_beginthread"}) {
        SCOPED_TRACE(call);
        winsim_fail(call, ERROR_NOT_ENOUGH_MEMORY);
        ForwardEvent(HostEventStop);
        EXPECT_EQ(Vm->attaches, 0);
    }
}

/* Shutdown goes to Java once, however many notices come; each returns
 * once that one forward is over. */
TEST_F(Forward, ShutdownIsForwardedOnce)
{
    Vm->attach.closed = true;
    std::atomic<bool> opened{false};
    std::atomic<int> early{0};
    auto notice = [&] {
        ForwardShutdown();
        if (!opened)
            early++;
    };
    std::thread first(notice);
    ASSERT_TRUE(Vm->attach.WaitReached());
    std::thread second(notice);
    opened = true;
    Vm->attach.Open();
    first.join();
    second.join();
    EXPECT_EQ(early, 0) << "a notice returned before Shutdown had been forwarded";
    ForwardShutdown();
    ASSERT_TRUE(winsim_wait_threads(10000));
    EXPECT_EQ(Vm->attaches, 1);
    EXPECT_EQ(Vm->dispatched, 1);
    EXPECT_EQ(Vm->code, (jint)HostEventShutdown);
}

}  // namespace
