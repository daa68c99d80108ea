// The digitizer's rate register and its frequencies.
//
// A register value is not a frequency: the board's 256 rates follow no
// simple formula, so the driver carries the table. 0 to 4 are invalid
// (all bits set), 255 is accepted but has frequency 0.
#include "board/board_io.h"
#include "board/registers.h"
#include "digitizer/digitizer.h"

static const ULONG rateFreqTable[256] = {
    4294967295u, 4294967295u, 4294967295u, 4294967295u, 4294967295u, 69746u, 62246u, 56151u,
    51055u, 46883u, 43402u, 40173u, 37682u, 35351u, 33280u, 31451u,
    29817u, 28330u, 26972u, 25766u, 24625u, 23634u, 22692u, 21770u,
    20990u, 20263u, 19540u, 18877u, 18274u, 17735u, 17130u, 16712u,
    16183u, 15786u, 15326u, 14927u, 14564u, 14174u, 13861u, 13525u,
    13214u, 12910u, 12622u, 12337u, 12095u, 11840u, 11597u, 11361u,
    11092u, 10878u, 10690u, 10482u, 10330u, 10146u, 9963u, 9792u,
    9627u, 9472u, 9318u, 9168u, 9015u, 8868u, 8733u, 8579u,
    8477u, 8356u, 8238u, 8120u, 7982u, 7883u, 7776u, 7680u,
    7576u, 7478u, 7383u, 7286u, 7190u, 7104u, 7012u, 6931u,
    6844u, 6746u, 6687u, 6608u, 6534u, 6456u, 6382u, 6314u,
    6248u, 6177u, 6110u, 6040u, 5983u, 5885u, 5858u, 5800u,
    5738u, 5682u, 5628u, 5566u, 5520u, 5464u, 5409u, 5359u,
    5311u, 5256u, 5199u, 5156u, 5119u, 5076u, 5028u, 4986u,
    4943u, 4888u, 4834u, 4814u, 4776u, 4736u, 4701u, 4659u,
    4600u, 4584u, 4545u, 4508u, 4475u, 4440u, 4397u, 4360u,
    4338u, 4294u, 4273u, 4234u, 4202u, 4171u, 4148u, 4116u,
    4087u, 4041u, 4019u, 4001u, 3972u, 3946u, 3918u, 3890u,
    3864u, 3827u, 3808u, 3787u, 3764u, 3738u, 3715u, 3688u,
    3667u, 3644u, 3619u, 3590u, 3572u, 3550u, 3530u, 3505u,
    3489u, 3466u, 3444u, 3422u, 3403u, 3382u, 3353u, 3338u,
    3324u, 3304u, 3280u, 3264u, 3237u, 3229u, 3201u, 3192u,
    3172u, 3155u, 3141u, 3120u, 3103u, 3084u, 3071u, 3056u,
    3023u, 3022u, 3007u, 2988u, 2975u, 2958u, 2944u, 2928u,
    2914u, 2899u, 2883u, 2869u, 2855u, 2832u, 2826u, 2812u,
    2799u, 2786u, 2770u, 2759u, 2744u, 2730u, 2717u, 2707u,
    2694u, 2679u, 2667u, 2656u, 2642u, 2624u, 2610u, 2601u,
    2592u, 2582u, 2568u, 2559u, 2538u, 2535u, 2527u, 2514u,
    2502u, 2492u, 2472u, 2459u, 2459u, 2446u, 2436u, 2427u,
    2416u, 2406u, 2397u, 2386u, 2376u, 2367u, 2357u, 2347u,
    2336u, 2329u, 2317u, 2310u, 2299u, 2291u, 2282u, 2271u,
    2262u, 2252u, 2247u, 2234u, 2229u, 2220u, 2210u, 0u,};

ULONG Digitizer_RateReg_to_Freq(ULONG rateReg)
{
    if (rateReg >= 256) {
        DbgPrint("Digitizer_RateReg_to_Freq: Invalid rate register value %u\n", rateReg);
        return 0;
    }
    return rateFreqTable[rateReg];
}

// Binary search over the non-increasing table that keeps the closest entry
// it has looked at; on a tie the entry met first stays.
UCHAR Digitizer_Freq_to_RateReg(ULONG frequencyHz)
{
    LONG lo = 0;
    LONG hi = 255;
    UCHAR best = 255;
    ULONG bestDistance = 0xFFFFFFFF;

    while (lo <= hi) {
        LONG mid = (lo + hi) / 2;
        ULONG candidate = rateFreqTable[mid];
        ULONG distance = candidate > frequencyHz ? candidate - frequencyHz : frequencyHz - candidate;

        if (distance < bestDistance) {
            best = (UCHAR)mid;
            bestDistance = distance;
        }
        if (frequencyHz < candidate) {
            lo = mid + 1;
        } else if (frequencyHz > candidate) {
            hi = mid - 1;
        } else {
            return (UCHAR)mid;
        }
    }
    return best;
}

// Makes the requested register the one in force. Runs in the poll interrupt
// only, so rateReg, sampleRateHz and the rate register's image have a single
// writer; a request writes requestedRateReg alone, one byte.
_Use_decl_annotations_
void Digitizer_UpdateSampleRate(PFDO_DATA fdoData)
{
    PDIGITIZER_DATA digitizer = &fdoData->digitizer;
    UCHAR requested = ReadUCharNoFence(&digitizer->requestedRateReg);

    if (digitizer->rateReg == requested) {
        return;
    }
    if (requested < DIGITIZER_MIN_RATE_REG) {
        // Printed again at every serviced tick until another rate is asked for.
        DbgPrint("VEK320 Digitizer_UpdateSampleRate given invalid sample rate of [%u] to write\n", requested);
        return;
    }

    WriteUCharNoFence(&digitizer->rateReg, requested);
    WriteULongNoFence(&digitizer->sampleRateHz, Digitizer_RateReg_to_Freq(requested));

    if (fdoData->portShadow[VEK_REG_DIG_RATE] != 0) {
        fdoData->portShadow[VEK_REG_DIG_RATE] = requested;
        VekRegWriteShadow(fdoData, VEK_REG_DIG_RATE);
        InterlockedOr((LONG volatile*)&digitizer->digitizerFlags, DIGITIZER_FLAG_RATE_CHANGED);
    }
}
