// Package uuid holds a 16-byte UUID whose binary form is its bytes in order,
// like the UUID type the cloud uses.
package uuid

import "fmt"

type UUID [16]byte

func (u UUID) MarshalBinary() ([]byte, error) { return u[:], nil }

func (u *UUID) UnmarshalBinary(data []byte) error {
	if len(data) != 16 {
		return fmt.Errorf("invalid UUID (got %d bytes)", len(data))
	}
	copy(u[:], data)
	return nil
}
