/* Machine-dependent JNI types for the Windows builds: stdcall entry points,
 * a 32-bit jint and a 64-bit jlong on both 32- and 64-bit Windows. */
#ifndef KORVANE_JNI_MD_H
#define KORVANE_JNI_MD_H

#define JNIEXPORT __declspec(dllexport)
#define JNIIMPORT __declspec(dllimport)
#define JNICALL __stdcall

typedef long jint;
typedef long long jlong;
typedef signed char jbyte;

#endif
