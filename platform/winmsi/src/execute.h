#ifndef WINMSI_EXECUTE_H
#define WINMSI_EXECUTE_H
#endif
