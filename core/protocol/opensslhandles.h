/*
 * Pairs each OpenSSL handle type with a deleter functor and a std::unique_ptr alias, so a handle
 * made by an OpenSSL new call is freed by its matching free call when its owner goes out of scope
 * or is reset, including on early returns from error paths. Pass handles to OpenSSL calls with
 * get(), which leaves ownership with the pointer.
 */
#ifndef OPENSSLHANDLES_H
#define OPENSSLHANDLES_H

// OpenSSL objects owned by a std::unique_ptr, freed by their own free call.

#include <openssl/bio.h>
#include <openssl/encoder.h>
#include <openssl/evp.h>

#include <memory>

struct BioFree
{
    void operator()(BIO *bio) const { BIO_free(bio); }
};
struct PkeyFree
{
    void operator()(EVP_PKEY *key) const { EVP_PKEY_free(key); }
};
struct PkeyCtxFree
{
    void operator()(EVP_PKEY_CTX *ctx) const { EVP_PKEY_CTX_free(ctx); }
};
struct EncoderCtxFree
{
    void operator()(OSSL_ENCODER_CTX *ctx) const { OSSL_ENCODER_CTX_free(ctx); }
};
struct CipherCtxFree
{
    void operator()(EVP_CIPHER_CTX *ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
struct MdCtxFree
{
    void operator()(EVP_MD_CTX *ctx) const { EVP_MD_CTX_free(ctx); }
};
using Bio = std::unique_ptr<BIO, BioFree>;
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;
using EncoderCtx = std::unique_ptr<OSSL_ENCODER_CTX, EncoderCtxFree>;
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;

#endif
