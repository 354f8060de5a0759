// Package qelcloud mirrors the cloud's web sign-in answer.
package qelcloud

type WebAuthResponse struct {
	URL        string
	Expiration int64
	QRCode     string
}
