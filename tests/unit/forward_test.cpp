// Event forwarding against a stand-in VM that can hold a forward's thread
// inside its attach or its detach, as HotSpot does while it ends.
#include "support.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>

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
    Gate shutdownDispatch;  /* inside dispatchSCMEvent(Shutdown) */
    jint attachResult = JNI_OK;
    std::atomic<int> attaches{0};
    std::atomic<int> detaches{0};
    std::atomic<int> dispatched{0};  /* CallVoidMethod calls */
    std::atomic<jint> code{0};
    std::atomic<long> attachThread{0};
    std::mutex mutex;
    std::vector<std::string> steps;  /* "begin <code>" and "end <code>" of each dispatch */

    void Step(const std::string &step)
    {
        std::lock_guard<std::mutex> guard(mutex);
        steps.push_back(step);
    }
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
    Vm->attachThread = static_cast<long>(syscall(SYS_gettid));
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
    jint code = va_arg(args, jint);
    Vm->Step("begin " + std::to_string(code));
    if (code == HostEventShutdown)
        Vm->shutdownDispatch.Pass();
    Vm->code = code;
    Vm->dispatched++;
    Vm->Step("end " + std::to_string(code));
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

        HostState.vm = &TheVm;
        MarkVmCreated();
        AcquireSRWLockExclusive(&RunState.lock);
        RunState.eventManager = TheManager;
        ReleaseSRWLockExclusive(&RunState.lock);
    }
    void TearDown() override
    {
        Vm->attach.Open();
        Vm->detach.Open();
        Vm->shutdownDispatch.Open();
        HostTest::TearDown();
        EXPECT_EQ(LiveBlocks(), 0) << "a forward's request was not freed";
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

/* Without its request, a forward forwards nothing; without a thread of
 * its own, it runs on the caller's thread, which then waits for Java
 * itself: the stop must reach Java even when no thread can be started. */
TEST_F(Forward, WithoutARequestNothingWithoutAThreadOnTheCallersThread)
{
    winsim_fail("GlobalAlloc", ERROR_NOT_ENOUGH_MEMORY);
    ForwardEvent(HostEventStop);
    EXPECT_EQ(Vm->attaches, 0);
    EXPECT_EQ(LiveBlocks(), 0);

    winsim_fail("_beginthread", ERROR_NOT_ENOUGH_MEMORY, 0, -1);
    ForwardEvent(HostEventStop);
    EXPECT_EQ(Vm->attaches, 1);
    EXPECT_EQ(Vm->attachThread, static_cast<long>(syscall(SYS_gettid)));
    EXPECT_EQ(Vm->dispatched, 1);
    EXPECT_EQ(Vm->code, (jint)HostEventStop);
    EXPECT_EQ(Vm->detaches, 1);
    EXPECT_EQ(winsim_running_thread_count(), 0);
}

/* Shutdown goes to Java once, however many notices come. A later notice
 * goes on only once the first one's Shutdown has been handled, so that a
 * Stop it forwards next comes after Shutdown's dispatch has returned. */
TEST_F(Forward, ShutdownIsForwardedOnce)
{
    Vm->shutdownDispatch.closed = true;
    std::atomic<bool> secondWentOn{false};
    std::thread first([] { ForwardShutdown(); });
    ASSERT_TRUE(Vm->shutdownDispatch.WaitReached());
    /* The first notice waits for its forward: one waiter on vmChanged. */
    ASSERT_TRUE(WaitUntil([] { return winsim_condition_wait_count(&RunState.changed) == 1; }));
    std::thread second([&] {
        ForwardShutdown();
        secondWentOn = true;
        ForwardEvent(HostEventStop);
    });
    /* The second notice either waits too, or went on. */
    ASSERT_TRUE(WaitUntil([&] { return secondWentOn || winsim_condition_wait_count(&RunState.changed) == 2; }));
    EXPECT_FALSE(secondWentOn) << "a notice went on while Shutdown was still being handled";
    Vm->shutdownDispatch.Open();
    first.join();
    second.join();
    ForwardShutdown();
    ASSERT_TRUE(winsim_wait_threads(10000));
    EXPECT_EQ(Vm->attaches, 2);
    EXPECT_EQ(Vm->steps, (std::vector<std::string>{"begin 2", "end 2", "begin 1", "end 1"}));
}

}  // namespace
