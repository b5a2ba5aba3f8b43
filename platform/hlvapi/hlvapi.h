#ifndef HLVAPI_H
#define HLVAPI_H

/*
 * The fingerprint scanner library libHLVAPI.so as the wallet binds it: five
 * functions resolved by name, each returning HLV_OK (0) on success.
 *
 *   int HLVInitialize(void);
 *   int HLVTerminate(void);
 *   int HLVGetParam(int param, int *value);
 *   int HLVSetParam(int param, intptr_t value);     (callback address for HLV_PARAM_CONTROL_CALLBACK)
 *   int HLVEnroll(void *context, int purpose, HLV_DATA *data);
 *
 * HLVEnroll blocks until the scan ends and calls the control callback on the
 * calling thread meanwhile. On success data->size bytes of data->data hold the
 * template; data->size on entry is the capacity of data->data.
 */

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

enum {
    HLV_OK = 0,
    HLV_ERROR = 1,            /* generic failure */
    HLV_ERROR_NOT_READY = 2,  /* HLVInitialize not called */
    HLV_ERROR_CANCELLED = 3,  /* the control callback answered HLV_RESPONSE_CANCEL */
    HLV_ERROR_BUFFER = 4,     /* the template does not fit data->size */
    HLV_ERROR_PARAM = 5       /* unknown parameter or bad value */
};

/* Parameter numbers. */
enum {
    HLV_PARAM_FRAME_SOURCE = 4,
    HLV_PARAM_CONTROL_CALLBACK = 5,
    HLV_PARAM_MAX_TEMPLATE_SIZE = 6,
    HLV_PARAM_FAKE_DETECT = 9,
    HLV_PARAM_MAX_MODELS = 10,
    HLV_PARAM_MAX_FARN_REQUESTED = 13
};

/* HLVEnroll purposes. */
enum {
    HLV_PURPOSE_IDENTIFY = 2,
    HLV_PURPOSE_ENROLL = 3
};

/* State mask bits of a control callback. */
enum {
    HLV_STATE_FRAME = 1u << 0,  /* frame points at a frame */
    HLV_STATE_SIGNAL = 1u << 1  /* signal holds a signal code */
};

/* Signal codes. */
enum {
    HLV_SIGNAL_TOUCH = 1,    /* put a finger on the sensor */
    HLV_SIGNAL_TAKE_OFF = 2, /* take the finger off */
    HLV_SIGNAL_FAKE = 3      /* false finger detected */
};

/* Answers written into the response word. */
enum {
    HLV_RESPONSE_CANCEL = 1,
    HLV_RESPONSE_CONTINUE = 2
};

enum {
    HLV_FRAME_WIDTH = 320,
    HLV_FRAME_HEIGHT = 480
};

typedef struct HLV_DATA {
    int size;
    unsigned char *data;
} HLV_DATA;

/* What a callback receives besides the mask and the signal. pixels is set
 * with HLV_STATE_FRAME (width x height bytes, rows top to bottom). During an
 * enrolment, model and models count the fingers taken so far (from 1) and the
 * fingers asked for; both are 0 otherwise. */
typedef struct HLV_FRAME {
    int width;
    int height;
    const unsigned char *pixels;
    int model;
    int models;
} HLV_FRAME;

typedef void (*HLV_CONTROL_CALLBACK)(void *context, unsigned int state, int *response, int signal,
                                     const HLV_FRAME *frame);

typedef int (*HLV_INITIALIZE)(void);
typedef int (*HLV_TERMINATE)(void);
typedef int (*HLV_GET_PARAM)(int param, int *value);
typedef int (*HLV_SET_PARAM)(int param, intptr_t value);
typedef int (*HLV_ENROLL)(void *context, int purpose, HLV_DATA *data);

#ifdef __cplusplus
}
#endif

#endif /* HLVAPI_H */
