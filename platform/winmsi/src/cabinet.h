#ifndef WINMSI_CABINET_H
#define WINMSI_CABINET_H
#endif
